#include "tools/router-sim/PtyLink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zirido::sim {
namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::optional<std::string> readLink(const std::string& path) {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
  if (n < 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::optional<PtyLink> PtyLink::create(const std::string& linkPath, std::string& error) {
  if (linkPath.empty()) {
    error = "no link path given";
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    error = "'" + linkPath + "' exists and is not a symbolic link";
    return std::nullopt;
  }

  PtyLink link;
  link.master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (link.master_ < 0 || ::grantpt(link.master_) != 0 || ::unlockpt(link.master_) != 0) {
    error = errnoText("cannot create a pseudo-terminal");
    return std::nullopt;
  }
  char name[128];
  if (::ptsname_r(link.master_, name, sizeof name) != 0) {
    error = errnoText("ptsname");
    return std::nullopt;
  }
  link.slavePath_ = name;
  link.slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (link.slave_ < 0) {
    error = errnoText("cannot open the pseudo-terminal's slave");
    return std::nullopt;
  }
  // Raw from the start: no echo or line editing before the peer applies its own settings.
  struct termios raw {};
  if (::tcgetattr(link.slave_, &raw) == 0) {
    ::cfmakeraw(&raw);
    ::tcsetattr(link.slave_, TCSANOW, &raw);
  }

  // Point the link at the slave in one step, so a reader never sees it missing or stale.
  const std::string temporary = linkPath + ".tmp-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  if (::symlink(name, temporary.c_str()) != 0) {
    error = errnoText(("cannot create link '" + linkPath + "'").c_str());
    return std::nullopt;
  }
  if (::rename(temporary.c_str(), linkPath.c_str()) != 0) {
    error = errnoText(("cannot create link '" + linkPath + "'").c_str());
    ::unlink(temporary.c_str());
    return std::nullopt;
  }
  link.linkPath_ = linkPath;
  return std::optional<PtyLink>(std::move(link));
}

PtyLink::PtyLink(PtyLink&& other) noexcept
    : master_(other.master_),
      slave_(other.slave_),
      slavePath_(std::move(other.slavePath_)),
      linkPath_(std::move(other.linkPath_)) {
  other.master_ = -1;
  other.slave_ = -1;
  other.linkPath_.clear();
}

PtyLink::~PtyLink() { hangUp(); }

void PtyLink::hangUp() {
  // Only our own link is removed: another simulator may have taken the path over since.
  if (!linkPath_.empty() && readLink(linkPath_) == slavePath_) ::unlink(linkPath_.c_str());
  linkPath_.clear();
  if (slave_ >= 0) {
    ::close(slave_);
    slave_ = -1;
  }
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
}

}  // namespace zirido::sim
