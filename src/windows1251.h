// The Windows-1251 (Cyrillic) code page, decoded by the utility itself: a
// system without the Cyrillic language group has no table of its own for it,
// and the closing message must read the same everywhere. The decoded text
// goes to the wide API as it is, or to a terminal in UTF-8.
#pragma once

#include <string>
#include <string_view>

// The text as UTF-16, one code unit per byte. Bytes below 0x80 are
// themselves; the one unassigned byte, 0x98, becomes U+FFFD.
std::u16string DecodeWindows1251(std::string_view text);

// The decoded text in UTF-8, for a display that takes UTF-8. Every code unit
// the decoder gives is a whole character of the Basic Multilingual Plane, so
// there are no surrogate pairs to join.
std::string EncodeUtf8(std::u16string_view text);
