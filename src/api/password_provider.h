// The password source handed to the decoding code. No password is ever
// defined: the supported methods take none, and an encrypted folder or
// header is refused as an unsupported method.
#pragma once

#include <string>

#include "common/stream_interfaces.h"

namespace unpack7z {

class CPasswordProvider final : public IPasswordSource {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // E_FAIL, leaving *password untouched, while HasPassword is false.
  HRESULT QueryPassword(char16_t** password) override;

  uint32_t RefCount = 0;
  bool HasPassword = false;
  std::u16string Password;

 private:
  ~CPasswordProvider() = default;
};

}  // namespace unpack7z
