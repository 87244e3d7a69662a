// The rewrite pass written the plain way: a byte at a time through a
// 128-byte buffer on each file, one line at a time into CurrentLine, and a
// call of the check after every step. It spells the byte rules out itself
// and shares no scanning code with the program: the reference the
// differential test and fuzz target hold the program's pass to.
#pragma once

#include "platform/platform.h"

// Runs the whole pass as RewriteConfiguration does, on the same program-wide
// state, with the same line rules and byte rules.
bool ReferenceRewriteConfiguration(Platform& platform);
