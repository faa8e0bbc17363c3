// Helpers shared by the files of the glyphtab component (not a public interface).
#pragma once

#include <cstdint>

// Membership by walking run-length bytes from byte `pos`, which starts a run
// at code point `start` in the outside state.
int glyphtab_runs_contains(uint32_t cp, const uint8_t *runs, uint32_t pos, uint32_t start);
// Index of the case range holding cp, or -1.
int glyphtab_case_range_of(uint32_t cp);
