// How text is stored in the clipboard's text format, and which programs get their typed
// letters composed by an input method.
#include <gtest/gtest.h>

#include "platform/clipboard.hpp"
#include "platform/linux/input_method.hpp"

namespace kivo::platform {
namespace {

TEST(ClipboardText, Utf16WithNulAsWindowsStoresIt) {
  using namespace std::string_literals;
  EXPECT_EQ(encode_text(TextEncoding::utf16le_nul, "aà😀"),
            "a\0\xE0\0\x3D\xD8\x00\xDE\0\0"s);
  EXPECT_EQ(encode_text(TextEncoding::utf16le_nul, ""), "\0\0"s);
  const std::pair<std::string, std::string> decoded[] = {
      {"a\0\xE0\0\x3D\xD8\x00\xDE\0\0"s, "aà😀"},
      {"a\0\0\0b\0"s, "a"},           // up to the NUL
      {"a\0b\0"s, "ab"},              // no NUL at all
      {"a\0\x3D\xD8"s, "a"},          // a lone surrogate is dropped
      {"a\0b"s, "a"},                 // an odd byte at the end
  };
  for (const auto& [bytes, text] : decoded)
    EXPECT_EQ(decode_text(TextEncoding::utf16le_nul, bytes), text);
}

TEST(ClipboardText, Utf8AsX11StoresIt) {
  using namespace std::string_literals;
  EXPECT_EQ(encode_text(TextEncoding::utf8, "Xin chào"), "Xin chào");
  EXPECT_EQ(decode_text(TextEncoding::utf8, "Xin\0rest"s), "Xin");
  EXPECT_EQ(decode_text(TextEncoding::utf8, "a\xFF"s "b"), "ab");
}

TEST(InputMethod, ComposesWhenTheProgramUsesARunningOne) {
  using x11::composes_letters;
  using namespace std::string_literals;
  const std::string gtk_ibus = "HOME=/h\0GTK_IM_MODULE=ibus\0"s;
  const std::string xim_fcitx = "XMODIFIERS=@im=fcitx\0LANG=vi_VN.UTF-8"s;
  const std::string none = "HOME=/h\0LANG=C\0"s;
  const std::string xim_none = "XMODIFIERS=@im=none\0"s;
  EXPECT_TRUE(composes_letters(gtk_ibus, {"ibus-daemon"}));
  EXPECT_FALSE(composes_letters(gtk_ibus, {}));            // configured, not running
  EXPECT_FALSE(composes_letters(gtk_ibus, {"fcitx5"}));    // another one runs
  EXPECT_TRUE(composes_letters(xim_fcitx, {"fcitx5"}));
  EXPECT_FALSE(composes_letters(none, {"ibus-daemon"}));   // the program uses none
  EXPECT_FALSE(composes_letters(xim_none, {"ibus-daemon"}));
  EXPECT_FALSE(x11::process_composes_letters(0));
}

}  // namespace
}  // namespace kivo::platform
