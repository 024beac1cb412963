#include "platform/linux/tk_dialogs.hpp"

#include <tcl.h>
#include <tk.h>

#include <mutex>
#include <string_view>

#include "platform/platform.hpp"

namespace kivo::platform::x11 {
namespace {

// Tcl keeps its strings in its own form of UTF-8 (whatever the locale says); these convert
// ours to it and back.
struct Utf8 {
  Utf8() : encoding(Tcl_GetEncoding(nullptr, "utf-8")) {}
  ~Utf8() { Tcl_FreeEncoding(encoding); }
  Utf8(const Utf8&) = delete;
  Utf8& operator=(const Utf8&) = delete;
  Tcl_Encoding encoding;
};

Tcl_Obj* tcl_string(std::string_view utf8) {
  const Utf8 u;
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(u.encoding, utf8.data(), int(utf8.size()), &ds);
  Tcl_Obj* obj = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return obj;
}

std::string utf8_of(const char* tcl) {
  const Utf8 u;
  Tcl_DString ds;
  Tcl_UtfToExternalDString(u.encoding, tcl, -1, &ds);
  std::string out(Tcl_DStringValue(&ds), std::size_t(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}

// The caption and the text reach the script as variables, never as part of its source,
// so no text can turn into a command. A box of the class Dialog is made topmost when it
// maps, which leaves the buttons and keys of tk_messageBox as they are.
constexpr const char* kScript = R"tcl(
wm withdraw .
bind Dialog <Map> {catch {wm attributes %W -topmost 1}}
tk_messageBox -type $kivo_type -icon $kivo_icon -title $kivo_caption -message $kivo_text
)tcl";

class Interpreter {
 public:
  Interpreter() : interp_(Tcl_CreateInterp()) {}
  ~Interpreter() {
    Tcl_EvalEx(interp_, "catch {destroy .}", -1, TCL_EVAL_GLOBAL);
    Tcl_DeleteInterp(interp_);
  }
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  Tcl_Interp* get() const { return interp_; }
  std::string result() const { return utf8_of(Tcl_GetStringResult(interp_)); }
  void set(const char* name, Tcl_Obj* value) const {
    Tcl_SetVar2Ex(interp_, name, nullptr, value, TCL_GLOBAL_ONLY);
  }

 private:
  Tcl_Interp* interp_;
};

class TkDialogs final : public Dialogs {
 public:
  explicit TkDialogs(std::string display) : display_(std::move(display)) {}

  void inform(std::string_view caption, std::string_view text) override { box("ok", "info", caption, text); }
  bool ask_yes_no(std::string_view caption, std::string_view text) override {
    return box("yesno", "question", caption, text) == "yes";
  }
  bool warn_ok_cancel(std::string_view caption, std::string_view text) override {
    return box("okcancel", "warning", caption, text) == "ok";
  }

 private:
  std::string box(const char* type, const char* icon, std::string_view caption, std::string_view text) {
    static std::once_flag tcl_started;
    std::call_once(tcl_started, [] { Tcl_FindExecutable(nullptr); });

    Interpreter interp;
    if (Tcl_Init(interp.get()) != TCL_OK) throw PlatformUnavailable("Tcl không khởi động được: " + interp.result());
    // Tk takes its display from the interpreter's argv, as wish takes it from the command line.
    Tcl_Obj* argv[] = {Tcl_NewStringObj("-display", -1), tcl_string(display_)};
    interp.set("argv", Tcl_NewListObj(2, argv));
    interp.set("argc", Tcl_NewIntObj(2));
    if (Tk_Init(interp.get()) != TCL_OK) throw PlatformUnavailable("Tk không mở được màn hình: " + interp.result());

    interp.set("kivo_type", Tcl_NewStringObj(type, -1));
    interp.set("kivo_icon", Tcl_NewStringObj(icon, -1));
    interp.set("kivo_caption", tcl_string(caption));
    interp.set("kivo_text", tcl_string(text));
    if (Tcl_EvalEx(interp.get(), kScript, -1, TCL_EVAL_GLOBAL) != TCL_OK)
      throw PlatformUnavailable("hộp thoại Tk lỗi: " + interp.result());
    return interp.result();
  }

  std::string display_;
};

}  // namespace

std::unique_ptr<Dialogs> make_dialogs(std::string display) { return std::make_unique<TkDialogs>(std::move(display)); }

}  // namespace kivo::platform::x11
