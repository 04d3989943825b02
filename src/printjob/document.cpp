#include "printjob/printjob.h"

namespace qm::printjob {

bool looksLikePdf(std::string_view head) {
  constexpr std::size_t kSearched = 1024;
  return head.substr(0, kSearched).find("%PDF-") != std::string_view::npos;
}

}  // namespace qm::printjob
