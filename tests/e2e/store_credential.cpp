// Test-only: stores (or deletes) a generic credential in the Windows Credential Manager, as
// `cmdkey /generic:TARGET /user:USER /pass:PASSWORD` does on Windows (wine has no cmdkey).
//   store_credential TARGET USER PASSWORD
//   store_credential --delete TARGET
// Exits 0 when done.
#include <windows.h>
// windows.h first: wincred.h uses its types.
#include <wincred.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"--delete") == 0) {
    return CredDeleteW(argv[2], CRED_TYPE_GENERIC, 0) ? 0 : 1;
  }
  if (argc != 4) return 2;
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = argv[1];
  credential.UserName = argv[2];
  // As cmdkey stores it: UTF-16 without a terminator.
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(argv[3]);
  credential.CredentialBlobSize = static_cast<DWORD>(std::wcslen(argv[3]) * sizeof(wchar_t));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  return CredWriteW(&credential, 0) ? 0 : 1;
}
