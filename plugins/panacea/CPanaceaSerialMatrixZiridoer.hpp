#pragma once
// Driver of the Leitch Panacea router. It asks the router for its size and reads the routing
// of one level: the "Serial Address" setting is the number of that level. A take always sets
// levels 0 and 1.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugin-kit/CSerialPortDriver.hpp"

namespace zirido {

class CPanaceaSerialMatrixZiridoer : public CSerialPortDriver {
 public:
  // Width: number of inputs; height: number of outputs.
  struct MatrixSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
  };

  CPanaceaSerialMatrixZiridoer();

  // A new level re-reads size and routing at once (nothing while the port is closed).
  void setAddress(std::int32_t address) override;
  void refresh() override;
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;

  // Asks the router for the size of the level; 0 x 0 when it did not say.
  MatrixSize getMatrixSize();

 private:
  // Flushes the input, writes the command and pauses 20 ms for the router.
  bool sendSerialCommand(std::string_view command);
  // The answer up to and including `terminator` within 3 seconds; nothing when it did not
  // come whole or is not ASCII.
  std::optional<std::string> getSerialStringUntilTerminationChar(char terminator);
  // Sends `command` and collects the answer up to the prompt.
  std::optional<std::string> exchange(std::string_view command);

 protected:
  // The application refreshes right after opening; the size is what it needs first.
  void afterOpening() override { getMatrixSize(); }
};

}  // namespace zirido
