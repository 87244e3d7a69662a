// The rewrite pass written the plain way, one line at a time through a copy
// in a string and a call of the check after every step: the reference the
// differential test and fuzz target hold the program's pass to.
#pragma once

#include "platform/platform.h"

// Runs the whole pass as RewriteConfiguration does, on the same program-wide
// state, with the same line rules and byte rules.
bool ReferenceRewriteConfiguration(Platform& platform);
