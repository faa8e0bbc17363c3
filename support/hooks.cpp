// Empty hooks for tools that expect a callback and have nothing to do.
#include "hooks.h"

void hook_do_nothing() {}

int hook_return_zero() { return 0; }
