#include "platform/linux/x11_keymap.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace kivo::platform::x11 {
namespace {

struct Pair {
  VirtualKey vk;
  KeySym keysym;
};

// First entry of a virtual key is the keysym sent for it; later entries are other keysyms
// the same key shows on some layouts.
constexpr Pair kKeys[] = {
    {8, XK_BackSpace}, {9, XK_Tab}, {9, XK_ISO_Left_Tab}, {12, XK_Clear}, {13, XK_Return},
    {19, XK_Pause}, {20, XK_Caps_Lock}, {27, XK_Escape}, {32, XK_space}, {33, XK_Prior},
    {34, XK_Next}, {35, XK_End}, {36, XK_Home}, {37, XK_Left}, {38, XK_Up}, {39, XK_Right},
    {40, XK_Down}, {44, XK_Print}, {45, XK_Insert}, {46, XK_Delete}, {47, XK_Help},
    {91, XK_Super_L}, {92, XK_Super_R}, {93, XK_Menu},
    {96, XK_KP_0}, {97, XK_KP_1}, {98, XK_KP_2}, {99, XK_KP_3}, {100, XK_KP_4},
    {101, XK_KP_5}, {102, XK_KP_6}, {103, XK_KP_7}, {104, XK_KP_8}, {105, XK_KP_9},
    {106, XK_KP_Multiply}, {107, XK_KP_Add}, {108, XK_KP_Separator}, {109, XK_KP_Subtract},
    {110, XK_KP_Decimal}, {111, XK_KP_Divide}, {13, XK_KP_Enter},
    {144, XK_Num_Lock}, {145, XK_Scroll_Lock},
    {160, XK_Shift_L}, {161, XK_Shift_R}, {162, XK_Control_L}, {163, XK_Control_R},
    {164, XK_Alt_L}, {164, XK_Meta_L}, {165, XK_Alt_R}, {165, XK_ISO_Level3_Shift},
    {165, XK_Meta_R}, {165, XK_Mode_switch},
    {173, XF86XK_AudioMute}, {174, XF86XK_AudioLowerVolume}, {175, XF86XK_AudioRaiseVolume},
    {176, XF86XK_AudioNext}, {177, XF86XK_AudioPrev}, {178, XF86XK_AudioStop},
    {179, XF86XK_AudioPlay},
    {186, XK_semicolon}, {187, XK_equal}, {188, XK_comma}, {189, XK_minus}, {190, XK_period},
    {191, XK_slash}, {192, XK_grave}, {219, XK_bracketleft}, {220, XK_backslash},
    {221, XK_bracketright}, {222, XK_apostrophe}, {226, XK_less},
};

}  // namespace

KeySym keysym_of(VirtualKey vk) {
  if (vk >= 48 && vk <= 57) return XK_0 + (vk - 48);
  if (vk >= 65 && vk <= 90) return XK_a + (vk - 65);
  if (vk >= 112 && vk <= 135) return XK_F1 + (vk - 112);
  for (const Pair& p : kKeys)
    if (p.vk == vk) return p.keysym;
  return NoSymbol;
}

VirtualKey key_of(KeySym keysym) {
  if (keysym >= XK_0 && keysym <= XK_9) return static_cast<VirtualKey>(48 + keysym - XK_0);
  if (keysym >= XK_a && keysym <= XK_z) return static_cast<VirtualKey>(65 + keysym - XK_a);
  if (keysym >= XK_A && keysym <= XK_Z) return static_cast<VirtualKey>(65 + keysym - XK_A);
  if (keysym >= XK_F1 && keysym <= XK_F24) return static_cast<VirtualKey>(112 + keysym - XK_F1);
  for (const Pair& p : kKeys)
    if (p.keysym == keysym) return p.vk;
  return 0;
}

KeySym char_keysym(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 + c;
}

char32_t keysym_char(KeySym keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF))
    return static_cast<char32_t>(keysym);
  if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) return static_cast<char32_t>(keysym - 0x01000000);
  return 0;
}

}  // namespace kivo::platform::x11
