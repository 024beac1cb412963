/*
 * Reads, replaces and serves the X11 CLIPBOARD selection, whose owner has to answer every paste
 * itself. One thread runs loop(), which handles X events and the tasks that the public methods
 * post through call() and wait for. Between open() and close(), empty() and set() only gather
 * items in pending_; close() commits them and takes ownership. Reads ask the current owner through
 * convert(), or use content_ directly when this process is the owner. Every wait for a reply goes
 * through pump_until(), which keeps serving other programs, so a slow owner does not stop our own
 * answers.
 */
#include "platform/linux/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/linux/x11_connection.hpp"

namespace kivo::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Values larger than this are served in INCR pieces of this size: a property that large
// in one request is refused by some servers and choked on by some readers.
constexpr std::size_t kPiece = 256 * 1024;
// An INCR reader that takes no piece for this long has gone away.
constexpr auto kTransferIdle = 5s;
// A clipboard manager gets this long to take the content over.
constexpr auto kHandOverWait = 1s;

// The type and the unit size in bits (8, 16 or 32) of a property value. Both have to travel with
// the bytes, since a reader is told them along with the data.
struct Kind {
  Atom type = None;
  int format = 8;
};

// One target's value. Format-32 values are held as 4 bytes each, whatever the size of a long. The
// bytes are shared and constant, so a running transfer keeps its copy when the clipboard content
// is replaced.
struct Item {
  Atom target = None;
  Kind kind;
  std::shared_ptr<const std::string> bytes;
};

// One INCR transfer this process serves.
struct Transfer {
  Window requestor;
  Atom property;
  Kind kind;
  std::shared_ptr<const std::string> bytes;
  // Bytes written so far. Once it equals the size, only the empty closing piece is left.
  std::size_t offset;
  Clock::time_point last;
};

// The cast rounds down, so 1 is added: with 0.4 ms left poll gets 1 and not 0, which would spin. A
// longer wait than a minute is cut to a minute, and the calling loop works out the rest again.
int poll_ms(Clock::duration left) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}

// Latin-1 byte values are the Unicode code points themselves: byte 0xE9 becomes U+00E9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::u32string text;
  for (unsigned char c : bytes) text.push_back(c);
  return to_utf8(text);
}

// Characters above U+00FF have no Latin-1 byte and become '?': U+00E9 is kept as 0xE9, U+1EBF is
// not.
std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  for (char32_t c : to_u32(utf8)) out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  return out;
}

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(const std::string& display);
  ~X11Clipboard() override;

  // A Format here is an X atom under another type, so the two are cast into each other throughout.
  Format text_format() override { return static_cast<Format>(UTF8_STRING_); }
  TextEncoding text_encoding() override { return TextEncoding::utf8; }
  bool copyable(Format format) override;
  std::vector<ClipboardMarker> temporary_markers() override {
    return {{"x-kde-passwordManagerHint", "secret"}, {"application/x-copyq-hidden", "1"}};
  }

  bool open(std::chrono::milliseconds answer_wait) override;
  void close() override;
  std::optional<std::vector<Format>> formats() override;
  std::optional<std::string> get(Format format) override;
  bool empty() override;
  bool set(Format format, std::string_view bytes) override;
  Format register_format(std::string_view name) override;
  std::uint64_t sequence() override;
  void hand_over() override;

 private:
  template <class F>
  auto call(F&& f) -> decltype(f());
  void loop();
  void handle(XEvent& event);
  void settle();
  bool pump_until(const std::function<bool(const XEvent&)>& match, XEvent& out,
                  Clock::time_point deadline);

  struct Read {
    std::optional<Item> item;
    bool timed_out = false;
  };
  Read convert(Atom target, std::chrono::milliseconds wait);
  std::optional<std::pair<Kind, std::string>> read_property(Window window, Atom property);
  void write_property(Window window, Atom property, Kind kind, std::string_view bytes);
  Time server_time();
  void commit(std::vector<Item> items);

  void serve(const XSelectionRequestEvent& request);
  bool answer(Window requestor, Atom target, Atom property, bool top);
  void put(Window requestor, Atom property, Kind kind, std::shared_ptr<const std::string> bytes);
  void continue_transfer(const XPropertyEvent& event);
  void end_transfer(std::size_t index);
  void expire_transfers();
  const Item* find(Atom target) const;
  std::optional<std::string> alias(Atom target) const;

  Kind kind_of(Atom target);
  void remember(Atom target, Kind kind);

  Connection x_;
  Window window_ = None;
  Atom CLIPBOARD_, TARGETS_, TIMESTAMP_, MULTIPLE_, INCR_, ATOM_PAIR_, UTF8_STRING_, TEXT_,
      PLAIN_UTF8_, CLIPBOARD_MANAGER_, SAVE_TARGETS_, DELETE_, INSERT_SELECTION_,
      INSERT_PROPERTY_, KIVO_SEL_, KIVO_TIME_, KIVO_SAVE_;
  // The first event number of XFixes, or -1 without the extension. In that case only the ownership
  // changes this process takes part in are counted, by commit() and handle().
  int fixes_event_ = -1;

  // Touched by the clipboard thread only.
  std::vector<Item> content_;
  bool owned_ = false;
  // The server time of our latest ownership. Requests and clears stamped earlier belong to an
  // earlier owner and are not acted on.
  Time owned_since_ = CurrentTime;
  std::vector<Transfer> transfers_;

  std::atomic<std::uint64_t> sequence_{0};
  // Guards kinds_, which get() fills on the clipboard thread while set() reads it on the caller's.
  std::mutex kinds_mutex_;
  std::map<Atom, Kind> kinds_;

  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  // An eventfd that ends the poll in loop() when a task is queued or the thread has to stop.
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  // The opening, held by one caller thread at a time.
  std::mutex open_mutex_;
  bool is_open_ = false;
  std::chrono::milliseconds answer_wait_{500};
  // The holder let a target time out during this opening: it is not waited for again,
  // but for the text.
  bool stalled_ = false;
  // Empty optional and empty list differ: without a value close() leaves the clipboard alone, with
  // an empty list it clears it.
  std::optional<std::vector<Item>> pending_;
};

X11Clipboard::X11Clipboard(const std::string& display) : x_(display) {
  CLIPBOARD_ = x_.atom("CLIPBOARD");
  TARGETS_ = x_.atom("TARGETS");
  TIMESTAMP_ = x_.atom("TIMESTAMP");
  MULTIPLE_ = x_.atom("MULTIPLE");
  INCR_ = x_.atom("INCR");
  ATOM_PAIR_ = x_.atom("ATOM_PAIR");
  UTF8_STRING_ = x_.atom("UTF8_STRING");
  TEXT_ = x_.atom("TEXT");
  PLAIN_UTF8_ = x_.atom("text/plain;charset=utf-8");
  CLIPBOARD_MANAGER_ = x_.atom("CLIPBOARD_MANAGER");
  SAVE_TARGETS_ = x_.atom("SAVE_TARGETS");
  DELETE_ = x_.atom("DELETE");
  INSERT_SELECTION_ = x_.atom("INSERT_SELECTION");
  INSERT_PROPERTY_ = x_.atom("INSERT_PROPERTY");
  KIVO_SEL_ = x_.atom("KIVO_SELECTION");
  KIVO_TIME_ = x_.atom("KIVO_TIME");
  KIVO_SAVE_ = x_.atom("KIVO_SAVE_TARGETS");

  // This window is never mapped. It owns the selection and receives converted values; without
  // PropertyChangeMask neither the pieces of an INCR transfer nor the reply in server_time() would
  // be noticed.
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  window_ = XCreateWindow(x_, x_.root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                          CopyFromParent, CWEventMask, &attributes);
  int error_base = 0, event_base = 0;
  if (XFixesQueryExtension(x_, &event_base, &error_base)) {
    // XFixes expects the client to state its version before it makes other requests.
    int major = 5, minor = 0;
    XFixesQueryVersion(x_, &major, &minor);
    fixes_event_ = event_base;
    // Asks for news of each way the owner can change: a new owner, the owner's window destroyed,
    // or its connection closed.
    XFixesSelectSelectionInput(x_, x_.root(), CLIPBOARD_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  }
  XSync(x_, False);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, when the atoms, the window and the wake descriptor are ready; from here on the
  // thread reads them without a lock.
  thread_ = std::thread([this] { loop(); });
}

X11Clipboard::~X11Clipboard() {
  // The facility goes when the program ends on purpose (or the platform is put away):
  // what only this process serves would be gone with it.
  try {
    // Has to come before stop_ is set: it runs as a task and needs the loop to be alive.
    hand_over();
  } catch (const std::exception&) {
    log::error("Clipboard: không giao được nội dung cho trình quản lý clipboard",
               std::current_exception());
  }
  // The flag alone would not be seen by a thread asleep in poll, which may have no timeout; the
  // write wakes it.
  stop_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  thread_.join();
  // After the join no other thread uses the connection, so this one may make the last requests.
  if (!x_.lost()) {
    XDestroyWindow(x_, window_);
    XSync(x_, False);
  }
  ::close(wake_fd_);
}

// Runs `f` on the clipboard thread and waits for its result.
template <class F>
auto X11Clipboard::call(F&& f) -> decltype(f()) {
  // The queue holds only a reference to this local task, and waiting for the result keeps the
  // frame in place. An exception from `f` comes out of get() on the caller's thread. Never use
  // this on the clipboard thread, which would wait for itself.
  std::packaged_task<decltype(f())()> task(std::forward<F>(f));
  auto result = task.get_future();
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.emplace_back([&task] { task(); });
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  return result.get();
}

void X11Clipboard::loop() {
  while (!stop_) {
    while (!x_.lost() && XPending(x_)) {
      XEvent event;
      XNextEvent(x_, &event);
      handle(event);
    }
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(tasks_mutex_);
        if (tasks_.empty()) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs without the lock, so other threads can queue their tasks during a long one.
      task();
    }
    expire_transfers();
    // A task may have pulled events from the socket into Xlib's own queue, where poll cannot see
    // them. Sleeping now could leave a paste request unanswered until something else arrives.
    if (!x_.lost() && XPending(x_)) continue;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {x_.fd(), POLLIN, 0}};
    // A lost connection is left out of the poll, but the thread lives on so that callers still get
    // their answer. The one-second limit applies only while transfers are open, to let
    // expire_transfers() look at them.
    poll(fds, x_.lost() ? 1 : 2, transfers_.empty() ? -1 : 1000);
    // Reading sets the counter back to zero; otherwise every later poll would return at once.
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto n = read(wake_fd_, &count, sizeof count);
    }
  }
}

void X11Clipboard::handle(XEvent& event) {
  switch (event.type) {
    case SelectionRequest:
      serve(event.xselectionrequest);
      break;
    case SelectionClear:
      // A clear older than our latest ownership was meant for an earlier one.
      if (event.xselectionclear.selection == CLIPBOARD_ &&
          event.xselectionclear.window == window_ && owned_ &&
          event.xselectionclear.time >= owned_since_) {
        // Transfers already running are not ended here: each holds its own reference to the bytes.
        owned_ = false;
        content_.clear();
        if (fixes_event_ < 0) ++sequence_;
      }
      break;
    case PropertyNotify:
      // A deletion on our own window comes from our own reads; one on another window means that a
      // reader has taken its piece.
      if (event.xproperty.window != window_ && event.xproperty.state == PropertyDelete)
        continue_transfer(event.xproperty);
      break;
    default:
      if (fixes_event_ >= 0 && event.type == fixes_event_ + XFixesSelectionNotify) ++sequence_;
      break;
  }
}

// Brings the server's events up to now, serving and counting them.
void X11Clipboard::settle() {
  if (x_.lost()) return;
  // When this returns the server has dealt with all we sent, so the events caused by it are
  // already in the queue.
  XSync(x_, False);
  while (!x_.lost() && XPending(x_)) {
    XEvent event;
    XNextEvent(x_, &event);
    handle(event);
  }
}

// Waits for an event that `match` accepts, serving every other event meanwhile.
bool X11Clipboard::pump_until(const std::function<bool(const XEvent&)>& match, XEvent& out,
                              Clock::time_point deadline) {
  for (;;) {
    while (!x_.lost() && XPending(x_)) {
      XEvent event;
      XNextEvent(x_, &event);
      // `match` sees each event first, and the accepted one does not go to handle(). Everything
      // else does, including paste requests from the program we may be waiting for.
      if (match(event)) {
        out = event;
        return true;
      }
      handle(event);
    }
    auto left = deadline - Clock::now();
    // Checked only after the queue is drained, so a reply that is already here counts even at the
    // deadline. False means either that time ran out or that the connection is lost.
    if (x_.lost() || left <= Clock::duration::zero()) return false;
    pollfd fd{x_.fd(), POLLIN, 0};
    poll(&fd, 1, poll_ms(left));
  }
}

// The names refused here are not stored content: some describe the selection, and DELETE or the
// INSERT ones ask the owner to act. Reading them as data could change the owner's document.
bool X11Clipboard::copyable(Format format) {
  const Atom a = format;
  return a != None && a != TARGETS_ && a != MULTIPLE_ && a != TIMESTAMP_ && a != SAVE_TARGETS_ &&
         a != DELETE_ && a != INSERT_SELECTION_ && a != INSERT_PROPERTY_;
}

// The mutex is released on return; it is is_open_ that keeps a second opening out, until close().
// What a previous opening left behind is reset here.
bool X11Clipboard::open(std::chrono::milliseconds answer_wait) {
  std::lock_guard lock(open_mutex_);
  if (is_open_ || x_.lost()) return false;
  is_open_ = true;
  answer_wait_ = answer_wait;
  stalled_ = false;
  pending_.reset();
  return true;
}

// Gathered items reach the server only here, in one change of owner, so other programs never see
// half of them.
void X11Clipboard::close() {
  std::lock_guard lock(open_mutex_);
  if (pending_) {
    call([&] { commit(std::move(*pending_)); });
    pending_.reset();
  }
  is_open_ = false;
}

// No value means that the owner could not be asked or gave no usable list; an empty list means
// that nobody owns the clipboard.
std::optional<std::vector<Format>> X11Clipboard::formats() {
  const auto wait = answer_wait_;
  return call([&]() -> std::optional<std::vector<Format>> {
    if (x_.lost()) return std::nullopt;
    const Window owner = XGetSelectionOwner(x_, CLIPBOARD_);
    std::vector<Format> list;
    if (owner == None) return list;
    // For our own content the list is at hand, which saves a round trip through the server.
    if (owner == window_) {
      for (const Item& item : content_) list.push_back(static_cast<Format>(item.target));
      return list;
    }
    Read read = convert(TARGETS_, wait);
    if (!read.item || read.item->kind.format != 32) {
      log::warning(read.timed_out ? "Clipboard: chủ clipboard không trả lời TARGETS trong " +
                                        std::to_string(wait.count()) + " ms"
                                  : std::string("Clipboard: chủ clipboard không cho biết TARGETS"));
      return std::nullopt;
    }
    const std::string& bytes = *read.item->bytes;
    // Each atom takes 4 bytes, so 12 bytes give three. Leftover bytes at the end are ignored, and
    // a repeated atom is listed once, in its first place.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      std::uint32_t atom;
      std::memcpy(&atom, bytes.data() + i, 4);
      if (atom != None && std::find(list.begin(), list.end(), atom) == list.end())
        list.push_back(atom);
    }
    return list;
  });
}

std::optional<std::string> X11Clipboard::get(Format format) {
  const auto wait = answer_wait_;
  // A holder that lists many targets and answers none would otherwise cost the wait for
  // each of them: the reads of an opening give up on it after its first silence.
  if (stalled_ && static_cast<Atom>(format) != UTF8_STRING_) return std::nullopt;
  return call([&]() -> std::optional<std::string> {
    if (x_.lost()) return std::nullopt;
    const Atom target = format;
    const Window owner = XGetSelectionOwner(x_, CLIPBOARD_);
    if (owner == None) return std::nullopt;
    if (owner == window_) {
      if (const Item* item = find(target)) return *item->bytes;
      // Our own reads get the same older text forms that another program would be given.
      return alias(target);
    }
    Read read = convert(target, wait);
    if (read.item) {
      // Keeps the owner's type and format, so that putting the same target back later with set()
      // announces it in the same way.
      remember(target, read.item->kind);
      return *read.item->bytes;
    }
    if (read.timed_out) {
      log::warning("Clipboard: định dạng " + x_.atom_name(target) + " không về trong " +
                   std::to_string(wait.count()) + " ms, bỏ qua" +
                   (stalled_ ? "" : " (và các định dạng khác trừ chữ)"));
      // From now until the next open() the other formats return at once; UTF8_STRING is still
      // tried.
      stalled_ = true;
      return std::nullopt;
    }
    // Owners that predate UTF8_STRING still give text under older names.
    if (target == UTF8_STRING_) {
      // Reached only when the owner refused, not when it was silent. The UTF-8 form is tried first
      // because it loses nothing; XA_STRING is Latin-1 and has to be converted.
      if (Read plain = convert(PLAIN_UTF8_, wait); plain.item) return *plain.item->bytes;
      if (Read latin = convert(XA_STRING, wait); latin.item) return latin1_to_utf8(*latin.item->bytes);
    }
    return std::nullopt;
  });
}

// Also drops whatever was set earlier in this opening. The real clipboard does not change until
// close().
bool X11Clipboard::empty() {
  pending_.emplace();
  return true;
}

bool X11Clipboard::set(Format format, std::string_view bytes) {
  const Atom target = format;
  if (!copyable(format)) return false;
  // Without empty() before it, a set still replaces the whole clipboard at close(), because
  // commit() swaps all the content.
  if (!pending_) pending_.emplace();
  // Setting a target twice keeps the later value, so no target is listed twice.
  std::erase_if(*pending_, [target](const Item& item) { return item.target == target; });
  pending_->push_back({target, kind_of(target), std::make_shared<const std::string>(bytes)});
  return true;
}

// Returns 0 when the connection is lost. That equals None, which copyable() refuses, so set() does
// not take it.
Format X11Clipboard::register_format(std::string_view name) {
  return call([&]() -> Format {
    if (x_.lost()) return 0;
    return static_cast<Format>(x_.atom(std::string(name).c_str()));
  });
}

std::uint64_t X11Clipboard::sequence() {
  return call([&] {
    // Without this, a copy that the server already knows of but whose event is still under way
    // would be missing from the number.
    settle();
    return sequence_.load();
  });
}

void X11Clipboard::hand_over() {
  call([&] {
    if (x_.lost()) return;
    settle();
    if (!owned_ || content_.empty()) return;
    // With no clipboard manager running there is nobody to take the content.
    if (XGetSelectionOwner(x_, CLIPBOARD_MANAGER_) == None) return;
    // Xlib takes format-32 data as an array of long, even where a long has 64 bits, so the atoms
    // are widened.
    std::vector<long> targets;
    for (const Item& item : content_) targets.push_back(static_cast<long>(item.target));
    XChangeProperty(x_, window_, KIVO_SAVE_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets.data()),
                    static_cast<int>(targets.size()));
    // The property tells the manager which targets to save. It then asks for each through ordinary
    // requests, which pump_until() serves during the wait; its notification comes when it is done.
    XConvertSelection(x_, CLIPBOARD_MANAGER_, SAVE_TARGETS_, KIVO_SAVE_, window_, CurrentTime);
    XEvent reply;
    const bool answered = pump_until(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.selection == CLIPBOARD_MANAGER_;
        },
        reply, Clock::now() + kHandOverWait);
    if (!answered)
      log::warning("Clipboard: trình quản lý clipboard không nhận nội dung trong 1 giây");
    else if (reply.xselection.property == None)
      log::warning("Clipboard: trình quản lý clipboard từ chối giữ nội dung");
  });
}

// There are three outcomes: an item, a refusal (neither item nor timeout), and silence
// (timed_out). Callers treat them differently: get() tries older text names after a refusal but
// gives up after silence.
X11Clipboard::Read X11Clipboard::convert(Atom target, std::chrono::milliseconds wait) {
  // Removes what an earlier read may have left, so that an old value cannot pass for the new
  // answer.
  XDeleteProperty(x_, window_, KIVO_SEL_);
  XConvertSelection(x_, CLIPBOARD_, target, KIVO_SEL_, window_, CurrentTime);
  XEvent event;
  const bool answered = pump_until(
      [&](const XEvent& e) {
        // The target is compared too: a late answer to an earlier read that timed out is for
        // another target, and is passed over.
        return e.type == SelectionNotify && e.xselection.requestor == window_ &&
               e.xselection.selection == CLIPBOARD_ && e.xselection.target == target;
      },
      event, Clock::now() + wait);
  if (!answered) return {std::nullopt, true};
  const Atom property = event.xselection.property;
  if (property == None) return {};
  auto value = read_property(window_, property);
  XDeleteProperty(x_, window_, property);
  if (!value) return {};
  if (value->first.type != INCR_)
    return {Item{target, value->first, std::make_shared<const std::string>(std::move(value->second))}};

  // INCR: deleting the property asked for the first piece; each piece is a new value of
  // the property, and a piece of length zero ends the transfer.
  std::string all;
  // Stands only if the very first piece is empty; otherwise the pieces bring their own type and
  // format.
  Kind kind{target, 8};
  for (;;) {
    const bool piece = pump_until(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ &&
                 e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
        },
        event, Clock::now() + wait);
    // The wait starts anew for each piece and does not limit the whole: with 500 ms, ten pieces
    // may take nearly five seconds.
    if (!piece) return {std::nullopt, true};
    auto part = read_property(window_, property);
    // Deleting the property is how the owner learns that it may write the next piece.
    XDeleteProperty(x_, window_, property);
    if (!part) return {};
    if (part->second.empty()) break;
    kind = part->first;
    all += part->second;
  }
  return {Item{target, kind, std::make_shared<const std::string>(std::move(all))}};
}

// The whole value of a property, format-32 items as 32-bit values.
std::optional<std::pair<Kind, std::string>> X11Clipboard::read_property(Window window,
                                                                        Atom property) {
  std::string bytes;
  Kind kind;
  long offset = 0;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Offset and length count in units of 4 bytes, so 1 << 22 asks for at most 16 MiB at a time;
    // the loop goes on while `after` says more is left.
    const int rc = XGetWindowProperty(x_, window, property, offset, 1L << 22, False,
                                      AnyPropertyType, &type, &format, &count, &after, &data);
    // A type of None means that the window has no such property.
    if (rc != Success || type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    kind = {type, format};
    if (format == 32) {
      // Xlib hands out format-32 values as longs, 8 bytes each on 64-bit systems; only the low 32
      // bits carry data.
      const long* values = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint32_t>(values[i]);
        bytes.append(reinterpret_cast<const char*>(&v), 4);
      }
    } else {
      bytes.append(reinterpret_cast<const char*>(data), count * (format / 8));
    }
    // Back to 4-byte units: a full round of 16,777,216 bytes moves the offset by 4,194,304. Only
    // the last round can be no multiple of 4, and after it the offset is not used.
    offset += static_cast<long>(count * (format / 8) / 4);
    XFree(data);
    if (after == 0) break;
  }
  return std::make_pair(kind, std::move(bytes));
}

// The reverse of read_property(): 4-byte values are widened to the longs Xlib expects. Bytes that
// do not fill a whole unit at the end are not written.
void X11Clipboard::write_property(Window window, Atom property, Kind kind, std::string_view bytes) {
  if (kind.format == 32) {
    std::vector<long> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::uint32_t v;
      std::memcpy(&v, bytes.data() + 4 * i, 4);
      values[i] = static_cast<long>(v);
    }
    XChangeProperty(x_, window, property, kind.type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
  } else {
    // The length is given in units and not bytes: 10 bytes of format 16 are 5 items.
    const int unit = kind.format == 16 ? 2 : 1;
    XChangeProperty(x_, window, property, kind.type, unit * 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size() / unit));
  }
}

// The server's time now: an empty append to our own property comes back with it.
Time X11Clipboard::server_time() {
  XChangeProperty(x_, window_, KIVO_TIME_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  const bool got = pump_until(
      [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ &&
               e.xproperty.atom == KIVO_TIME_;
      },
      event, Clock::now() + 1s);
  // CurrentTime is 0. If it ends up in owned_since_, every request counts as recent enough and is
  // answered.
  return got ? event.xproperty.time : CurrentTime;
}

void X11Clipboard::commit(std::vector<Item> items) {
  if (x_.lost()) return;
  // Asked for before the content changes: requests served during this wait still get the old
  // content, which is what we own until then.
  const Time now = server_time();
  if (items.empty()) {
    // An empty clipboard is one that nobody owns.
    content_.clear();
    owned_ = false;
    // Clears the selection whoever owns it, another program included.
    if (XGetSelectionOwner(x_, CLIPBOARD_) != None) XSetSelectionOwner(x_, CLIPBOARD_, None, now);
  } else {
    content_ = std::move(items);
    XSetSelectionOwner(x_, CLIPBOARD_, window_, now);
    // The server ignores a request older than the present ownership without reporting an error, so
    // asking who owns it now is the way to find out.
    owned_ = XGetSelectionOwner(x_, CLIPBOARD_) == window_;
    owned_since_ = now;
    if (!owned_) {
      content_.clear();
      log::warning("Clipboard: không nhận được quyền giữ CLIPBOARD");
    }
  }
  if (fixes_event_ < 0) ++sequence_;
  // Takes in the events that our own change caused, so they are counted before close() returns and
  // not taken later for another program's copy.
  settle();
}

// A notification goes out in every case, with the property None as the refusal; a requestor left
// without one would wait until its own timeout.
void X11Clipboard::serve(const XSelectionRequestEvent& request) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = request.display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = None;
  // Someone who asks with an older time meant the previous owner: with ownership since 5000, a
  // request stamped 4900 is refused. CurrentTime carries no time and is accepted.
  const bool ours = request.selection == CLIPBOARD_ && owned_ &&
                    (request.time == CurrentTime || request.time >= owned_since_);
  // Requestors from before ICCCM 2 leave the property out: the target names it then.
  const Atom property = request.property == None ? request.target : request.property;
  if (ours && answer(request.requestor, request.target, property, true))
    reply.xselection.property = property;
  // With an empty event mask the event goes to the client that created the window, whatever that
  // client has selected.
  XSendEvent(x_, request.requestor, False, NoEventMask, &reply);
  XFlush(x_);
}

// Writes the value of one target into the requestor's property; false means that nothing can be
// given for it. `top` is false for the entries of a MULTIPLE request.
bool X11Clipboard::answer(Window requestor, Atom target, Atom property, bool top) {
  if (target == TARGETS_) {
    std::vector<long> atoms = {static_cast<long>(TARGETS_), static_cast<long>(TIMESTAMP_),
                               static_cast<long>(MULTIPLE_)};
    for (const Item& item : content_) atoms.push_back(static_cast<long>(item.target));
    XChangeProperty(x_, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()),
                    static_cast<int>(atoms.size()));
    return true;
  }
  if (target == TIMESTAMP_) {
    long time = static_cast<long>(owned_since_);
    XChangeProperty(x_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&time), 1);
    return true;
  }
  if (target == MULTIPLE_) {
    // A MULTIPLE inside a MULTIPLE is refused, which keeps the recursion one level deep.
    if (!top) return false;
    auto pairs = read_property(requestor, property);
    if (!pairs || pairs->first.format != 32) return false;
    std::string& list = pairs->second;
    // The list holds pairs of target and property, 8 bytes a pair, so 24 bytes are three
    // conversions. A target that fails is overwritten with None, and the list written back tells
    // the reader which ones worked.
    for (std::size_t i = 0; i + 8 <= list.size(); i += 8) {
      std::uint32_t each[2];
      std::memcpy(each, list.data() + i, 8);
      if (!answer(requestor, each[0], each[1], false)) {
        each[0] = None;
        std::memcpy(list.data() + i, each, 8);
      }
    }
    write_property(requestor, property, {pairs->first.type, 32}, list);
    return true;
  }
  // Comes before alias(), so content put there under an older text name wins over text derived
  // from UTF8_STRING.
  if (const Item* item = find(target)) {
    put(requestor, property, item->kind, item->bytes);
    return true;
  }
  if (auto bytes = alias(target)) {
    // TEXT lets the owner choose the encoding, so the reply has to name the real one; the other
    // two targets are types themselves.
    const Atom type = target == XA_STRING ? XA_STRING : target == TEXT_ ? UTF8_STRING_ : target;
    put(requestor, property, {type, 8}, std::make_shared<const std::string>(std::move(*bytes)));
    return true;
  }
  return false;
}

// The pointer leads into content_ and holds only until that changes, so use it before anything
// that handles events.
const Item* X11Clipboard::find(Atom target) const {
  for (const Item& item : content_)
    if (item.target == target) return &item;
  return nullptr;
}

// Text held as UTF8_STRING is also given to readers that ask for the older text targets
// (without listing them, so that a snapshot of this content lists what was put there).
std::optional<std::string> X11Clipboard::alias(Atom target) const {
  if (target != XA_STRING && target != TEXT_ && target != PLAIN_UTF8_) return std::nullopt;
  const Item* text = find(UTF8_STRING_);
  if (!text) return std::nullopt;
  // XA_STRING readers expect Latin-1 and may get '?' for some characters; the others get the bytes
  // unchanged.
  return target == XA_STRING ? utf8_to_latin1(*text->bytes) : *text->bytes;
}

void X11Clipboard::put(Window requestor, Atom property, Kind kind,
                       std::shared_ptr<const std::string> bytes) {
  // A value of exactly 262,144 bytes still goes in one request; one byte more starts a transfer.
  if (bytes->size() <= kPiece) {
    write_property(requestor, property, kind, *bytes);
    return;
  }
  // A reader that asks again into the same property starts over.
  std::erase_if(transfers_, [&](const Transfer& t) {
    return t.requestor == requestor && t.property == property;
  });
  // Selected before INCR is announced: the reader's first deletion is what starts the pieces, and
  // it must not be missed.
  XSelectInput(x_, requestor, PropertyChangeMask);
  long size = static_cast<long>(bytes->size());
  XChangeProperty(x_, requestor, property, INCR_, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  // No data is sent yet. The offset stays 0 until the reader deletes the announcement.
  transfers_.push_back({requestor, property, kind, std::move(bytes), 0, Clock::now()});
}

// The reader took the last piece (deleted the property): the next one, or the empty end.
void X11Clipboard::continue_transfer(const XPropertyEvent& event) {
  for (std::size_t i = 0; i < transfers_.size(); ++i) {
    Transfer& t = transfers_[i];
    if (t.requestor != event.window || t.property != event.atom) continue;
    // 600,000 bytes go as 262,144, 262,144 and 75,712; the next deletion finds nothing left and
    // gets a piece of length 0, which tells the reader that the value is complete.
    const std::size_t length = std::min(kPiece, t.bytes->size() - t.offset);
    write_property(t.requestor, t.property, t.kind,
                   std::string_view(*t.bytes).substr(t.offset, length));
    t.offset += length;
    t.last = Clock::now();
    // This erases the element that `t` refers to, so nothing may use `t` afterwards.
    if (length == 0) end_transfer(i);
    XFlush(x_);
    return;
  }
}

void X11Clipboard::end_transfer(std::size_t index) {
  const Window requestor = transfers_[index].requestor;
  transfers_.erase(transfers_.begin() + static_cast<long>(index));
  const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                [requestor](const Transfer& t) { return t.requestor == requestor; });
  // The event mask belongs to the window, not to one property: clearing it while the same reader
  // has another transfer would leave that one without its deletions.
  if (!more) XSelectInput(x_, requestor, NoEventMask);
}

void X11Clipboard::expire_transfers() {
  if (x_.lost()) return;
  // Goes from the end because end_transfer() erases: the entries still to be visited keep their
  // index.
  for (std::size_t i = transfers_.size(); i-- > 0;)
    if (Clock::now() - transfers_[i].last > kTransferIdle) end_transfer(i);
}

Kind X11Clipboard::kind_of(Atom target) {
  std::lock_guard lock(kinds_mutex_);
  auto it = kinds_.find(target);
  // For a target that has not been read before, the type is the target itself in 8-bit units, as
  // is usual for names such as text/html.
  return it == kinds_.end() ? Kind{target, 8} : it->second;
}

void X11Clipboard::remember(Atom target, Kind kind) {
  std::lock_guard lock(kinds_mutex_);
  // The last owner's answer wins when a target is read again.
  kinds_[target] = kind;
}

}  // namespace

// The clipboard thread is already running when this returns. Destroying the object offers the
// content to a clipboard manager first, which may take up to the hand-over wait.
std::unique_ptr<Clipboard> make_clipboard(const std::string& display) {
  return std::make_unique<X11Clipboard>(display);
}

}  // namespace kivo::platform::x11
