#include "launcher/mot_ban.hpp"

#include <exception>
#include <string>

#include "common/log.hpp"
#include "platform/platform.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {

std::optional<platform::NamedLock> mot_ban(std::string_view ten) {
  platform::NamedLock khoa(ten);
  if (khoa.held()) return khoa;
  const std::string chu = ngon_ngu::t("running");
  try {
    platform::current().dialogs().inform(ngon_ngu::APP_NAME, chu);
  } catch (const std::exception&) {
    log::warning("Ki Vo đã chạy rồi; không hiện được hộp báo: " + chu, std::current_exception());
  }
  return std::nullopt;
}

int chay_nguoi_nghe(const std::function<void()>& chuan_bi, const std::function<int()>& chay_ki_vo,
                    std::string_view khoa) {
  try {
    chuan_bi();
    const std::optional<platform::NamedLock> giu = mot_ban(khoa);
    if (!giu) return 0;
    return chay_ki_vo();
  } catch (...) {
    log::error("Ki Vo dừng vì lỗi", std::current_exception());
    return 1;
  }
}

}  // namespace kivo::ki_vo
