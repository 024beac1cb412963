// <windows.h> for the Windows back end. It defines CF_UNICODETEXT as a macro, which would
// clash with clipboard.hpp's constant of the same name and value: the constant stays.
#pragma once

#include <windows.h>
#undef CF_UNICODETEXT
