// The learning that follows a delivered take: the AI editor's corrections counted, and a
// watch on what the user then does with the text, in the field or, for a terminal, in
// the assistant's transcripts. Each runs on a short task of its own; none of it can hold
// up or fail dictation (every learner catches its own failures).
#include <chrono>
#include <exception>

#include "common/log.hpp"
#include "controller/dieu_khien.hpp"
#include "delivery/typing.hpp"
#include "learning/canh_claude_code.hpp"
#include "learning/hoc_tu_ai.hpp"
#include "learning/hoc_tu_sua.hpp"
#include "shaping/tinh_nang.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {

namespace {

// The focused-field reader of the controller's platform, lent to one watch.
struct OMuon : platform::FocusedFieldReader {
  explicit OMuon(platform::FocusedFieldReader& o) : o(o) {}
  platform::FocusedField doc_o_dang_go() override { return o.doc_o_dang_go(); }
  platform::FocusedFieldReader& o;
};

// Seconds for the AI editor's answer that only teaches (no take waits for it).
constexpr double CHO_AI_HOC = 20;

}  // namespace

// Real time, but a controller that ends ends the watches with it: its waits return at
// once and its time has run out, so a watch stops at its next look.
struct KiVo::DongHoCanh : hoc::WatchClock {
  explicit DongHoCanh(KiVo& kivo) : kivo(kivo) {}
  time_point now() override {
    std::lock_guard lock(kivo.khoa_luong_);
    return std::chrono::steady_clock::now() + (kivo.dang_dung_ ? std::chrono::hours(24 * 365) : std::chrono::hours(0));
  }
  void wait(std::chrono::milliseconds bao_lau) override { kivo._ngu(bao_lau); }
  KiVo& kivo;
};

void KiVo::_da_hoc(const std::vector<tu_dien::CapSua>& cap) {
  std::string w;
  for (std::size_t i = 0; i < cap.size() && i < 3; ++i) w += (i ? ", " : "") + cap[i].second;
  _bao_sau(ngon_ngu::t("toast.learned", {{"w", w}}), 2.5);
}

void KiVo::_hoc_tu_ai_sau(std::string tam, std::optional<std::string> ai_out) {
  std::shared_ptr<bo_cham_cau::BoChamCau> ai = ai_out ? nullptr : cham();
  if (!ai_out && !(ai && ai->khoa())) return;
  _bat_viec_ngan("hoc-ai", [tam = std::move(tam), ai_out = std::move(ai_out), ai] {
    try {
      // Asked only to learn: a failed answer is the text itself and teaches nothing.
      const std::string ra = ai_out ? *ai_out : ai->sua(tam, CHO_AI_HOC, tinh_nang::KIEU_THUONG).first;
      hoc::hoc_tu_ai(tam, ra);
    } catch (const std::exception&) {
      log::warning("Học từ AI lỗi", std::current_exception());
    }
  });
}

void KiVo::_canh_sau_giao(const std::string& app, const std::string& cuoi) {
  const bool lenh = delivery::la_app_lenh(app);
  const double t_dan = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  _bat_viec_ngan(lenh ? "canh-claude-code" : "canh-o-chu", [this, lenh, cuoi, t_dan] {
    DongHoCanh that(*this);
    hoc::WatchClock& dong_ho = nen_.dong_ho_canh ? *nen_.dong_ho_canh : static_cast<hoc::WatchClock&>(that);
    const hoc::KhiHoc khi_hoc = [this](const std::vector<tu_dien::CapSua>& cap) { _da_hoc(cap); };
    if (lenh) {
      hoc::canh_claude_code(cuoi, t_dan, khi_hoc, 5, dong_ho);
    } else {
      hoc::canh_sua_trong_o(
          cuoi, khi_hoc, [this] { return std::make_unique<OMuon>(nen().focused_field()); }, dong_ho);
    }
  });
}

}  // namespace kivo::ki_vo
