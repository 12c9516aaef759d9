#include "base/spawn.hpp"

#include "base/kiv_log.hpp"

namespace kiv {

void logUncaught(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    kivLogKey(std::string("[kiv] uncaught: ") + e.what());
  } catch (...) {
    kivLogKey("[kiv] uncaught: unknown error");
  }
}

}  // namespace kiv
