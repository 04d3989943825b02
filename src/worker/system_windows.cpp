#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include "base/com_windows.h"
#include "base/wide_windows.h"
#include "worker/download_folders.h"
#include "worker/pairing.h"

namespace qm::worker {

// The shell opens the link with the user's browser; nothing in the link is
// read as a command, as it would be on a cmd line.
Status openBrowser(const std::string& url) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", win::toWide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return std::unexpected(win::windowsError("open " + url, static_cast<unsigned long>(result)));
  return {};
}

std::string pickFolderNative() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::string picked;
  {
    win::Released<IFileOpenDialog> dialog;
    win::Released<IShellItem> item;
    wchar_t* path = nullptr;
    DWORD options = 0;
    if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p))) &&
        SUCCEEDED(dialog.p->GetOptions(&options)) &&
        SUCCEEDED(dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM)) &&
        SUCCEEDED(dialog.p->SetTitle(L"Choose a folder Quillmark can save documents into")) &&
        SUCCEEDED(dialog.p->Show(nullptr)) && SUCCEEDED(dialog.p->GetResult(&item.p)) &&
        SUCCEEDED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
      picked = win::toUtf8(path);
      CoTaskMemFree(path);
    }
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return picked;
}

}  // namespace qm::worker
