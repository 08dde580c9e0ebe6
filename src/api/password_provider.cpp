#include "api/password_provider.h"

namespace unpack7z {

HRESULT CPasswordProvider::QueryInterface(const GUID&, void**) { return E_NOINTERFACE; }

ULONG CPasswordProvider::AddRef() { return ++RefCount; }

ULONG CPasswordProvider::Release() {
  if (--RefCount != 0) return RefCount;
  delete this;
  return 0;
}

HRESULT CPasswordProvider::QueryPassword(char16_t**) {
  // Nothing in this library ever defines a password.
  return E_FAIL;
}

}  // namespace unpack7z
