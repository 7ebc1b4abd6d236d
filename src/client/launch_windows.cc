// Starting the updater on Windows: CreateProcessW with the quoted command
// line; the updater is a GUI-subsystem program and opens no window.
#include "base/unicode.h"
#include "client/updater_command.h"
#include "platform/platform.h"
#include "platform/windows_api.h"

namespace bm::client {

Status start_updater(const UpdaterLaunch& launch) {
  const std::vector<std::string> argv = updater_argv(launch);
  const std::u16string program16 = utf8_to_utf16(argv[0]);
  std::u16string line16 = utf8_to_utf16(windows_command_line(argv));
  std::wstring program(program16.begin(), program16.end());
  std::wstring line(line16.begin(), line16.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), line.data(), /*process_security=*/nullptr,
                        /*thread_security=*/nullptr, /*inherit_handles=*/FALSE,
                        CREATE_UNICODE_ENVIRONMENT, /*environment=*/nullptr,
                        /*current_directory=*/nullptr, &startup, &process)) {
    return Error{"start " + argv[0] + ": " + os_error_text(static_cast<int>(::GetLastError()))};
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return success();
}

}  // namespace bm::client
