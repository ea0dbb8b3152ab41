#pragma once
// What the application delegate asks of the router controller: the current driver, its output
// objects and the method it was opened with, and closing it at the end. The controller
// implements it, so the delegate needs no more of the controller than this.

#include <cstdint>
#include <memory>

#include "app/core/MatrixZiridoer.hpp"
#include "app/core/MatrixZiridoerOutput.hpp"

namespace zirido {

class RouterController {
 public:
  virtual ~RouterController() = default;
  // Safe from any thread.
  virtual std::shared_ptr<MatrixZiridoer> matrixZiridoer() const = 0;
  virtual std::int32_t connectionMethod() const = 0;
  virtual std::shared_ptr<const OutputList> outputs() const = 0;
  // Main loop only.
  virtual void closeConnection() = 0;
};

}  // namespace zirido
