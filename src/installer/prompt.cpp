#include "installer/installer.h"
#include "installer/platform.h"

// Apart from the install steps: the question is the desktop's, which a
// desktop module has and the program reaches through its loader.
namespace qm::installer {

bool PromptInstall() { return askYesNo("Quillmark Worker", promptText()); }

}  // namespace qm::installer
