/*++
Module: PanelLaunch.cpp
    The control panel's launch: the installation folder read from the
    current user's registry, accepted only as a folder on a drive, and the
    panel program in it started through the shell.
--*/
#include "PanelLaunch.h"

#include <shellapi.h>

#include <string>

namespace kolvivu::asio {

namespace {

// The panel program, from the folder the installer recorded.
const WCHAR kPanelKey[] = TEXT("Software\\ZEL\\KOLVIVU_USB");
const WCHAR kPanelValue[] = TEXT("InstallationPath");
const WCHAR kPanelProgram[] = TEXT("\\kolvivuPan.exe");
constexpr DWORD kInstallationPathUnits = 512;  // the longest folder read, in characters

bool readInstallationPath(std::basic_string<WCHAR>* text, DWORD* type)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kPanelKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    text->clear();
    WCHAR buffer[kInstallationPathUnits] = {};
    DWORD bytes = sizeof(buffer);
    LSTATUS rc = RegQueryValueExW(key, kPanelValue, nullptr, type, reinterpret_cast<BYTE*>(buffer), &bytes);
    if (rc == ERROR_SUCCESS) {
        DWORD units = bytes / sizeof(WCHAR);
        if (units > kInstallationPathUnits) units = kInstallationPathUnits;
        DWORD n = 0;
        while (n < units && buffer[n] != 0) ++n;
        text->assign(buffer, n);
    }
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

// Only a folder on a drive ("X:\..."): a relative one would resolve against
// the host's current folder, a network one run a program from a share.
bool driveAbsolute(const std::basic_string<WCHAR>& folder)
{
    if (folder.size() < 3) return false;
    WCHAR letter = folder[0];
    bool isLetter = (letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z');
    return isLetter && folder[1] == u':' && folder[2] == u'\\';
}

}  // namespace

BOOL launchControlPanel()
{
    std::basic_string<WCHAR> folder;
    DWORD type = 0;
    if (!readInstallationPath(&folder, &type) || type != REG_SZ || folder.empty() || !driveAbsolute(folder))
        return FALSE;
    std::basic_string<WCHAR> program = folder + kPanelProgram;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = 0;
    info.lpFile = program.c_str();
    info.lpParameters = TEXT("");
    info.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&info);
}

}  // namespace kolvivu::asio
