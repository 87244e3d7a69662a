#include "windows1251.h"

namespace {

// The first byte the table below covers; every byte before it is ASCII and
// stands for itself.
constexpr unsigned char FirstHighByte = 0x80;

// The Windows-1251 characters 0x80 to 0xFF as UTF-16 code units, all in the
// Basic Multilingual Plane and none a surrogate. The one unassigned byte,
// 0x98, has the replacement character.
constexpr char16_t Windows1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC,
    0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018,
    0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0xFFFD, 0x2122, 0x0459,
    0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC,
    0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5,
    0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455,
    0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420,
    0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429,
    0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432,
    0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444,
    0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D,
    0x044E, 0x044F,
};

// UTF-8 for the characters of the Basic Multilingual Plane, which is all the
// decoder gives: one, two or three bytes per character.
//
// A character below this is one byte, itself.
constexpr char16_t Utf8OneByteLimit = 0x80;
// A character below this is a lead byte and one continuation byte.
constexpr char16_t Utf8TwoByteLimit = 0x800;
// The lead byte of two bytes, 110xxxxx.
constexpr unsigned Utf8TwoByteLead = 0xC0;
// The lead byte of three bytes, 1110xxxx.
constexpr unsigned Utf8ThreeByteLead = 0xE0;
// A continuation byte, 10xxxxxx.
constexpr unsigned Utf8Continuation = 0x80;
// The bits of the character each continuation byte carries, the lowest last.
constexpr unsigned Utf8ContinuationBits = 6;

// The byte at `position` continuation bytes from the end of a character.
char Utf8ContinuationByte(char16_t code, unsigned position) {
  const unsigned bits = code >> (position * Utf8ContinuationBits);
  return static_cast<char>(Utf8Continuation |
                           (bits & ((1u << Utf8ContinuationBits) - 1)));
}

}  // namespace

std::u16string DecodeWindows1251(std::string_view text) {
  std::u16string decoded;
  decoded.reserve(text.size());
  for (const unsigned char byte : text) {
    decoded += byte < FirstHighByte ? char16_t{byte}
                                    : Windows1251High[byte - FirstHighByte];
  }
  return decoded;
}

std::string EncodeUtf8(std::u16string_view text) {
  std::string utf8;
  for (const char16_t code : text) {
    if (code < Utf8OneByteLimit) {
      utf8 += static_cast<char>(code);
    } else if (code < Utf8TwoByteLimit) {
      utf8 +=
          static_cast<char>(Utf8TwoByteLead | (code >> Utf8ContinuationBits));
      utf8 += Utf8ContinuationByte(code, 0);
    } else {
      utf8 += static_cast<char>(Utf8ThreeByteLead |
                                (code >> (2 * Utf8ContinuationBits)));
      utf8 += Utf8ContinuationByte(code, 1);
      utf8 += Utf8ContinuationByte(code, 0);
    }
  }
  return utf8;
}
