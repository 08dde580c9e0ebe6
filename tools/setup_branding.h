// The author's marks on a setup program: the icon that Explorer and the UAC
// prompt show, and the version resource behind the file's properties,
// written into the stub's resources by `--make-setup`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pe_resources.h"

namespace unpack7z_tool {

struct SetupBranding {
  std::string IconPath;  // the .ico file given, for messages
  std::string Icon;      // its bytes; empty: no icon
  std::string Version;   // "1.2.3.4" as given (one to four numbers); empty: none
  std::string Company, Copyright, Description;
  std::string Product;  // the title

  // Whether a version resource is to be written: any of its texts was given.
  bool WantsVersion() const {
    return !Version.empty() || !Company.empty() || !Copyright.empty() || !Description.empty();
  }
  bool Any() const { return !Icon.empty() || WantsVersion(); }
};

// One to four numbers of 0 to 65535 separated by dots; the missing ones are 0.
bool ParseVersionNumber(std::string_view text, uint16_t parts[4]);

// An .ico file's images as icon resources numbered from 1, and the icon
// group that lists them (number 1), in `language`. False with *reason set
// when the file is not an icon file whose every image lies within it.
bool IconResources(std::string_view ico, uint16_t language, std::vector<PeResource>* resources,
                   std::string* reason);

// The version resource (VS_VERSIONINFO) of `branding`: the fixed part with
// the version number, and the texts in US English, Unicode. False with
// *reason set when a text is not UTF-8, or the texts are too long.
bool VersionResource(const SetupBranding& branding, std::string* data, std::string* reason);

// `stub` with the icon group and the version resource of `branding` in its
// resources, replacing any of those types it had; every other resource (the
// manifest) stays as it was. False with *error set to the whole message.
bool BrandStub(const std::string& stub, const SetupBranding& branding, std::string* branded,
               std::string* error);

}  // namespace unpack7z_tool
