#pragma once
// A pseudo-terminal whose slave side is reachable under a chosen path (a symbolic link), so
// that a program under test opens the simulated router like a serial port.

#include <optional>
#include <string>

namespace zirido::sim {

class PtyLink {
 public:
  // Opens a pseudo-terminal in raw mode and points `linkPath` at its slave. An existing
  // symbolic link at `linkPath` is replaced; any other file there is left alone (failure).
  static std::optional<PtyLink> create(const std::string& linkPath, std::string& error);

  PtyLink(PtyLink&& other) noexcept;
  PtyLink& operator=(PtyLink&&) = delete;
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;
  // Removes the link (when it still points at this terminal) and closes both sides.
  ~PtyLink();

  int master() const { return master_; }
  // The simulator's own descriptor on the slave side: it keeps the terminal alive while the
  // program under test closes and reopens it, and reads back the line settings it applied.
  int slave() const { return slave_; }
  const std::string& slavePath() const { return slavePath_; }
  const std::string& linkPath() const { return linkPath_; }

  // Removes the link and closes both sides: the peer sees the port vanish.
  void hangUp();

 private:
  PtyLink() = default;
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::string linkPath_;
};

}  // namespace zirido::sim
