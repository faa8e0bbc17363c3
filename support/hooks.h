// Empty hooks for tools that expect a callback and have nothing to do.
#pragma once

// Does nothing.
void hook_do_nothing();
// Does nothing and returns 0.
int hook_return_zero();
