// The Windows-1251 decoder and the UTF-8 encoder against glibc's own
// conversions of the code page, and the two messages against their Russian
// text.
#include "windows1251.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <optional>
#include <string>

#include "run.h"

namespace {

// The replacement character, U+FFFD, which stands for the unassigned byte.
constexpr char16_t ReplacementCharacter = u'\uFFFD';
constexpr char ReplacementCharacterUtf8[] = "\xEF\xBF\xBD";

// glibc's conversion of one Windows-1251 byte to the encoding `to`, or
// nothing for a byte it rejects as unassigned.
std::optional<std::string> ConvertWithIconv(const char* to,
                                            unsigned char byte) {
  const iconv_t converter = iconv_open(to, "CP1251");
  EXPECT_NE(converter, reinterpret_cast<iconv_t>(-1)) << to;
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  char input[1] = {static_cast<char>(byte)};
  char output[8] = {};
  char* in = input;
  char* out = output;
  std::size_t inLeft = sizeof input;
  std::size_t outLeft = sizeof output;
  const std::size_t result = iconv(converter, &in, &inLeft, &out, &outLeft);
  const int error = errno;
  iconv_close(converter);
  if (result == static_cast<std::size_t>(-1)) {
    EXPECT_EQ(error, EILSEQ) << to << ", byte " << int{byte};
    return std::nullopt;
  }
  return std::string(output, sizeof output - outLeft);
}

std::string ByteString(unsigned value) {
  return std::string(1, static_cast<char>(value));
}

TEST(DecodeWindows1251, AgreesWithIconvOnEveryHighByte) {
  int rejected = 0;
  for (unsigned value = 0x80; value <= 0xFF; ++value) {
    const std::optional<std::string> utf16 =
        ConvertWithIconv("UTF-16LE", static_cast<unsigned char>(value));
    char16_t expected = ReplacementCharacter;
    if (utf16) {
      ASSERT_EQ(utf16->size(), 2u) << "byte " << value;
      // The low byte of the code unit comes first.
      expected =
          static_cast<char16_t>(static_cast<unsigned char>((*utf16)[0]) |
                                static_cast<unsigned char>((*utf16)[1]) << 8);
    } else {
      ++rejected;
    }
    const std::u16string decoded = DecodeWindows1251(ByteString(value));
    ASSERT_EQ(decoded.size(), 1u) << "byte " << value;
    EXPECT_EQ(int{decoded[0]}, int{expected}) << "byte " << value;
  }
  // The code page leaves one byte, 0x98, unassigned.
  EXPECT_EQ(rejected, 1);
}

TEST(DecodeWindows1251, KeepsEveryLowByte) {
  std::string text;
  std::u16string expected;
  for (char16_t value = 0; value < 0x80; ++value) {
    text += static_cast<char>(value);
    expected += value;
  }
  EXPECT_EQ(DecodeWindows1251(text), expected);
}

// Covers the one-, two- and three-byte forms: ASCII, Cyrillic, and
// punctuation such as the euro sign and the numero sign.
TEST(EncodeUtf8, AgreesWithIconvOnEveryDecodedByte) {
  for (unsigned value = 0; value <= 0xFF; ++value) {
    const std::string expected =
        ConvertWithIconv("UTF-8", static_cast<unsigned char>(value))
            .value_or(ReplacementCharacterUtf8);
    EXPECT_EQ(EncodeUtf8(DecodeWindows1251(ByteString(value))), expected)
        << "byte " << value;
  }
}

TEST(DecodeWindows1251, GivesTheMessagesInRussian) {
  EXPECT_EQ(DecodeWindows1251(SuccessMessage),
            u"Модуль Kelvaro.dll и настройки прописаны");
  EXPECT_EQ(DecodeWindows1251(MissingFileMessage),
            u"Модуль Kelvaro.dll и настройки не прописаны: файл не найден");
  EXPECT_EQ(DecodeWindows1251(NoGraphicsSectionMessage),
            u"Модуль Kelvaro.dll не прописан: в файле нет раздела [GRAPHICS]");
}

}  // namespace
