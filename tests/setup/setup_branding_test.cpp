// The resource writer behind --make-setup's --icon and --version: a small
// PE image built here (code, resources, base relocations, as the linker
// lays out the stub) is rewritten and read back; damaged images and icon
// files are refused without reading outside them.
#include "setup_branding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pe_resources.h"

namespace {

using unpack7z_tool::PeImage;
using unpack7z_tool::PeResource;
using unpack7z_tool::ResourceId;

// The cast to uint8_t comes before the widening because char may be signed: 0xC3 would otherwise
// become 0xFFFFFFC3 and spoil the upper bits.
uint32_t Get16(const std::string& b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} | uint32_t{static_cast<uint8_t>(b[at + 1])} << 8;
}
uint32_t Get32(const std::string& b, size_t at) { return Get16(b, at) | Get16(b, at + 2) << 16; }
void Set16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Set32(std::string& b, size_t at, uint32_t v) {
  Set16(b, at, v & 0xFFFF);
  Set16(b, at + 2, v >> 16);
}

constexpr size_t kOptional = 0x98;  // the optional header (PE32)
constexpr size_t kDirectories = kOptional + 96;
// 224 is 96 bytes of PE32 fields and 16 directories of 8 bytes, so the section table starts at
// 0x178. Its three headers of 40 bytes end at 0x1F0, before the first section's data at 0x400.
constexpr size_t kSections = kOptional + 224;  // .text, .rsrc, .reloc

// A PE32 image of three sections, laid out as the linker lays out the stub:
// code, then an empty resource directory, then the base relocations.
std::string SmallImage(uint32_t relocCharacteristics = 0x42000040) {
  // 0x400 bytes of headers and three sections of 0x200 each, so .reloc ends where the file does.
  std::string b(0xA00, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  Set32(b, 0x3C, 0x80);
  std::memcpy(&b[0x80], "PE\0\0", 4);
  Set16(b, 0x84, 0x14C);
  Set16(b, 0x86, 3);
  Set16(b, 0x94, 224);
  Set16(b, 0x96, 0x102);
  Set16(b, kOptional, 0x10B);
  // The size of initialized data: .rsrc and .reloc with 0x200 bytes each. A rewrite has to keep it
  // in step with .rsrc.
  Set32(b, kOptional + 8, 0x400);
  Set32(b, kOptional + 32, 0x1000);
  Set32(b, kOptional + 36, 0x200);
  Set32(b, kOptional + 56, 0x4000);
  Set32(b, kOptional + 60, 0x400);
  Set32(b, kOptional + 92, 16);
  Set32(b, kDirectories + 8 * 2, 0x2000);
  Set32(b, kDirectories + 8 * 2 + 4, 16);
  Set32(b, kDirectories + 8 * 5, 0x3000);
  Set32(b, kDirectories + 8 * 5 + 4, 12);
  const struct {
    const char* name;
    uint32_t va, pointer, characteristics;
  } sections[] = {{".text", 0x1000, 0x400, 0x60000020},
                  {".rsrc", 0x2000, 0x600, 0x40000040},
                  {".reloc", 0x3000, 0x800, relocCharacteristics}};
  for (size_t s = 0; s < 3; ++s) {
    const size_t h = kSections + 40 * s;
    std::memcpy(&b[h], sections[s].name, std::strlen(sections[s].name));
    Set32(b, h + 8, s == 2 ? 12 : 16);
    Set32(b, h + 12, sections[s].va);
    Set32(b, h + 16, 0x200);
    Set32(b, h + 20, sections[s].pointer);
    Set32(b, h + 36, sections[s].characteristics);
  }
  std::memset(&b[0x400], '\xC3', 16);
  // Twelve different values, so a test can tell that these very bytes moved along with their
  // section.
  for (int i = 0; i < 12; ++i) b[0x800 + i] = static_cast<char>(0xA0 + i);
  return b;
}

// Built field by field: GCC 12 at -O3 takes the braced form for a read of
// an uninitialised string.
PeResource Resource(ResourceId type, ResourceId name, uint16_t language, uint32_t codePage,
                    std::string data) {
  PeResource r;
  r.Type = std::move(type);
  r.Name = std::move(name);
  r.Language = language;
  r.CodePage = codePage;
  r.Data = std::move(data);
  return r;
}
ResourceId Named(const char16_t* name) {
  ResourceId id;
  id.Name = name;
  return id;
}

// The entries are not in tree order, so reading them back shows the sorting. They cover numbered
// and named types, one name in two languages, and data that starts with a zero byte, which is why
// that string is given its length. The 5000 bytes alone exceed a page of 0x1000.
std::vector<PeResource> SampleResources() {
  std::vector<PeResource> r;
  r.push_back(Resource(ResourceId::Of(24), ResourceId::Of(1), 0x409, 0, std::string(1486, 'm')));
  r.push_back(Resource(ResourceId::Of(10), Named(u"CONFIG"), 0x409, 1252, "abc"));
  r.push_back(Resource(ResourceId::Of(10), Named(u"CONFIG"), 0x407, 0, std::string(5000, 'x')));
  r.push_back(Resource(Named(u"MYTYPE"), ResourceId::Of(7), 0, 0, std::string("\0odd", 4)));
  return r;
}

// The PeImage refers to the bytes of image, which outlive it here. ReadResources runs only after a
// successful Parse, and error comes from the step that failed.
bool Read(const std::string& image, std::vector<PeResource>* resources, std::string* error) {
  PeImage pe;
  return pe.Parse(image, error) && pe.ReadResources(resources, error);
}

TEST(PeResources, WrittenResourcesReadBackAndTheImageStaysLaidOut) {
  const std::string original = SmallImage();  // PeImage refers to it
  std::string image, error;
  PeImage small;
  ASSERT_TRUE(small.Parse(original, &error)) << error;
  ASSERT_TRUE(small.ReplaceResources(SampleResources(), &image, &error)) << error;

  std::vector<PeResource> back;
  ASSERT_TRUE(Read(image, &back, &error)) << error;
  // Tree order: named types first, then by number; within a name, by language.
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].Type.Name, u"MYTYPE");
  EXPECT_EQ(back[0].Data, std::string("\0odd", 4));
  EXPECT_EQ(back[1].Name.Name, u"CONFIG");
  EXPECT_EQ(back[1].Language, 0x407);
  EXPECT_EQ(back[1].Data, std::string(5000, 'x'));
  EXPECT_EQ(back[2].Language, 0x409);
  EXPECT_EQ(back[2].CodePage, 1252u);
  EXPECT_EQ(back[3].Type, ResourceId::Of(24));
  EXPECT_EQ(back[3].Data, std::string(1486, 'm'));

  // .rsrc grew in place past a page; .reloc moved to the next aligned page
  // and the next aligned file offset, its bytes and its directory with it.
  const uint32_t rsrcSize = Get32(image, kSections + 40 + 8);
  EXPECT_GT(rsrcSize, 0x1000u);
  EXPECT_EQ(Get32(image, kSections + 40 + 16), (rsrcSize + 0x1FF) / 0x200 * 0x200);
  EXPECT_EQ(Get32(image, kDirectories + 8 * 2 + 4), rsrcSize);
  const uint32_t relocVa = Get32(image, kSections + 80 + 12);
  const uint32_t relocAt = Get32(image, kSections + 80 + 20);
  // Rounded up to the section alignment: a size of 0x1A00 would end at 0x3A00 and put .reloc at
  // 0x4000.
  EXPECT_EQ(relocVa, (0x2000 + rsrcSize + 0xFFF) / 0x1000 * 0x1000);
  EXPECT_EQ(relocAt, 0x600 + Get32(image, kSections + 40 + 16));
  EXPECT_EQ(Get32(image, kDirectories + 8 * 5), relocVa);
  EXPECT_EQ(image.substr(relocAt, 12), SmallImage().substr(0x800, 12));
  EXPECT_EQ(image.size(), relocAt + 0x200u);
  EXPECT_EQ(Get32(image, kOptional + 56), relocVa + 0x1000);
  // The old .rsrc share of 0x200 leaves the total and the new one enters it; .reloc keeps its own.
  EXPECT_EQ(Get32(image, kOptional + 8), 0x400 + Get32(image, kSections + 40 + 16) - 0x200);
  EXPECT_EQ(image.substr(0x400, 16), std::string(16, '\xC3'));

  // And back down to one small resource: the image shrinks to match.
  PeImage grown;
  ASSERT_TRUE(grown.Parse(image, &error));
  std::string shrunk;
  // The new set replaces the old one instead of adding to it. 1486 bytes and their tables fit in
  // one page again, so .reloc returns to 0x3000.
  ASSERT_TRUE(grown.ReplaceResources({SampleResources()[0]}, &shrunk, &error)) << error;
  EXPECT_EQ(Get32(shrunk, kSections + 80 + 12), 0x3000u);
  EXPECT_EQ(Get32(shrunk, kOptional + 56), 0x4000u);
  ASSERT_TRUE(Read(shrunk, &back, &error)) << error;
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Data, std::string(1486, 'm'));
}

TEST(PeResources, RefusesImagesItCannotRewriteSafely) {
  std::string error, out;
  struct Case {
    const char* name;
    void (*damage)(std::string&);
    // Tells which step has to refuse: Parse if false, ReplaceResources if true.
    bool parses;
  };
  // The 224-byte header has space for 16 directories, not 17. Forty section headers would end at
  // 0x178 + 0x640 = 0x7B8, past the headers' 0x400 though still inside the file. The kept section
  // is .reloc without its discardable flag: code may hold addresses in such a section, so it
  // cannot move when .rsrc grows.
  const Case cases[] = {
      {"no PE header", [](std::string& b) { Set32(b, 0x3C, 0x7FFFFFF0); }, false},
      {"optional header past the file", [](std::string& b) { b.resize(0x100); }, false},
      {"too many directories", [](std::string& b) { Set32(b, kOptional + 92, 17); }, false},
      {"section data past the file", [](std::string& b) { Set32(b, kSections + 80 + 16, 0x10000); },
       false},
      {"file alignment not a power of two", [](std::string& b) { Set32(b, kOptional + 36, 0x300); },
       false},
      {"section table past the headers", [](std::string& b) { Set16(b, 0x86, 40); }, false},
      {"a kept section after the resources",
       [](std::string& b) { Set32(b, kSections + 80 + 36, 0x40000040); }, true},
      {"another directory in the resources",
       [](std::string& b) {
         // Directory 9 now covers 0x2008 to 0x2010, inside the 16 bytes of the resource directory,
         // where new resources would overwrite what it points to.
         Set32(b, kDirectories + 8 * 9, 0x2008);
         Set32(b, kDirectories + 8 * 9 + 4, 8);
       },
       true},
  };
  for (const Case& c : cases) {
    std::string image = SmallImage();
    c.damage(image);
    PeImage pe;
    const bool parsed = pe.Parse(image, &error);
    EXPECT_EQ(parsed, c.parses) << c.name;
    if (parsed) EXPECT_FALSE(pe.ReplaceResources(SampleResources(), &out, &error)) << c.name;
  }
}

TEST(PeResources, DamagedResourceTreesAreRefusedWithinTheirBounds) {
  const std::string original = SmallImage();
  std::string image, error;
  PeImage pe;
  ASSERT_TRUE(pe.Parse(original, &error));
  ASSERT_TRUE(pe.ReplaceResources(SampleResources(), &image, &error));
  // Every byte of the tables and data entries, in turn, made 0xFF or 0x7F:
  // whatever it reads, it reads inside the file (the sanitizer builds see it).
  const size_t treeEnd = 0x600 + 0x100;
  int refused = 0;
  for (size_t at = 0x600; at < treeEnd; ++at)
    for (char value : {'\xFF', '\x7F'}) {
      std::string damaged = image;
      damaged[at] = value;
      std::vector<PeResource> back;
      if (!Read(damaged, &back, &error)) ++refused;
    }
  // Some changes leave a well-formed tree, such as a different code page, so the test asks for
  // more than 50 refusals in 512 tries, not for all.
  EXPECT_GT(refused, 50);
}

TEST(PeResources, SharedTablesDoNotMultiplyTheResources) {
  // Every entry of each level points to the same table below: 16 x 16 x 16
  // leaves from 448 bytes, where a real tree has an entry for each.
  std::string image = SmallImage();
  // The sizes have to cover what is written below: three tables of 144 bytes, one data entry of 16
  // and 8 bytes of data, 456 together.
  Set32(image, kSections + 40 + 8, 0x200);
  Set32(image, kDirectories + 8 * 2 + 4, 0x200);
  constexpr uint32_t kTable = 16 + 16 * 8;
  for (uint32_t level = 0; level < 3; ++level) {
    const size_t table = 0x600 + level * kTable;
    Set16(image, table + 14, 16);
    for (uint32_t e = 0; e < 16; ++e) {
      Set32(image, table + 16 + 8 * e, e);
      // The high bit marks an offset to another table. The last level leaves it clear and points
      // to the one data entry, at 3 x 144 = 432 from the start of the resources.
      Set32(image, table + 20 + 8 * e,
            level < 2 ? (0x80000000u | ((level + 1) * kTable)) : 3 * kTable);
    }
  }
  // Unlike those offsets, a data entry holds an image address: 0x2000 + 432 + 16 = 0x21C0.
  Set32(image, 0x600 + 3 * kTable, 0x2000 + 3 * kTable + 16);
  Set32(image, 0x600 + 3 * kTable + 4, 8);
  std::vector<PeResource> back;
  std::string error;
  EXPECT_FALSE(Read(image, &back, &error));
  EXPECT_NE(error.find("overlap"), std::string::npos) << error;
  EXPECT_TRUE(back.empty());
}

TEST(PeResources, ChecksumDoesNotDependOnHowTheFileIsSplit) {
  std::string image = SmallImage();
  const std::string block = "U7zSetup odd", archive = std::string(1001, '\x5A');
  // The sum covers the image followed by these parts, but is stored in the image alone.
  unpack7z_tool::StampPeChecksum(&image, kOptional + 64, {block, archive});
  std::string whole = SmallImage() + block + archive;
  unpack7z_tool::StampPeChecksum(&whole, kOptional + 64, {});
  EXPECT_EQ(Get32(image, kOptional + 64), Get32(whole, kOptional + 64));
  // The first part now has an odd length, so the 16-bit word "U7" is spread over two parts, and an
  // empty part follows. A sum that began a new word with each part would come out different.
  std::string split = SmallImage() + "U";
  unpack7z_tool::StampPeChecksum(&split, kOptional + 64, {"7zSetup odd", "", archive});
  EXPECT_EQ(Get32(split, kOptional + 64), Get32(whole, kOptional + 64));
  // The length is part of it.
  EXPECT_GE(Get32(whole, kOptional + 64), whole.size());
}

// An .ico of a DIB image (planes and depth left 0 in its entry) and a PNG one.
std::string SampleIcon() {
  // 40 bytes of header, 16 x 16 pixels of 4 bytes, and 16 mask rows of one bit per pixel, padded
  // to 4 bytes: 1128 in all.
  std::string dib(40 + 16 * 16 * 4 + 16 * 4, '\0');
  Set32(dib, 0, 40);
  Set32(dib, 4, 16);
  // A bitmap in an icon states twice its height, for the colour rows and the mask rows together.
  Set32(dib, 8, 32);
  Set16(dib, 12, 1);
  Set16(dib, 14, 32);
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "IHDR and the rest";
  // The header and two entries take 38 bytes, so the bitmap starts at 38 and the PNG at 38 + 1128
  // = 1166.
  std::string ico(6 + 2 * 16, '\0');
  Set16(ico, 2, 1);
  Set16(ico, 4, 2);
  ico[6] = 16;
  ico[7] = 16;
  Set32(ico, 6 + 8, static_cast<uint32_t>(dib.size()));
  Set32(ico, 6 + 12, static_cast<uint32_t>(ico.size()));
  ico[22] = 0;  // 256 wide
  ico[23] = 0;
  Set16(ico, 22 + 4, 1);
  Set16(ico, 22 + 6, 32);
  Set32(ico, 22 + 8, static_cast<uint32_t>(png.size()));
  Set32(ico, 22 + 12, static_cast<uint32_t>(ico.size() + dib.size()));
  return ico + dib + png;
}

TEST(SetupBranding, IconFileBecomesItsImagesAndAGroup) {
  std::vector<PeResource> r;
  std::string reason;
  const std::string ico = SampleIcon();
  ASSERT_TRUE(unpack7z_tool::IconResources(ico, 0x409, &r, &reason)) << reason;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Type, ResourceId::Of(3));
  EXPECT_EQ(r[0].Name, ResourceId::Of(1));
  EXPECT_EQ(r[0].Data, ico.substr(38, 40 + 16 * 16 * 4 + 16 * 4));
  EXPECT_EQ(r[1].Name, ResourceId::Of(2));
  EXPECT_EQ(r[1].Data.substr(1, 3), "PNG");
  const std::string& group = r[2].Data;
  EXPECT_EQ(r[2].Type, ResourceId::Of(14));
  // A group entry has 14 bytes against 16 in the file, because a 2-byte resource number replaces
  // the 4-byte offset. The second entry thus starts at 20 and has its number at 32.
  ASSERT_EQ(group.size(), 6u + 2 * 14);
  EXPECT_EQ(Get16(group, 4), 2u);
  EXPECT_EQ(static_cast<uint8_t>(group[6]), 16);  // width
  EXPECT_EQ(Get16(group, 6 + 4), 1u);             // planes, from the DIB's header
  EXPECT_EQ(Get16(group, 6 + 6), 32u);            // depth, from the DIB's header
  EXPECT_EQ(Get32(group, 6 + 8), r[0].Data.size());
  EXPECT_EQ(Get16(group, 6 + 12), 1u);
  EXPECT_EQ(Get16(group, 20 + 12), 2u);
}

TEST(SetupBranding, RefusesFilesThatAreNotIcons) {
  const std::string ico = SampleIcon();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"a PNG file", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(100, '\0')},
      {"a cursor file", ico.substr(0, 2) + "\x02" + ico.substr(3)},
      {"no image", ico.substr(0, 4) + std::string(2, '\0') + ico.substr(6)},
      {"directory cut short", ico.substr(0, 30)},
      {"image cut short", ico.substr(0, ico.size() - 1)},
      {"image neither bitmap nor PNG",
       [&] {
         std::string b = ico;
         b[38] = 12;  // the OS/2 bitmap header, which icons never use
         return b;
       }()},
  };
  for (const Case& c : cases) {
    std::vector<PeResource> r;
    std::string reason;
    EXPECT_FALSE(unpack7z_tool::IconResources(c.bytes, 0x409, &r, &reason)) << c.name;
    EXPECT_FALSE(reason.empty()) << c.name;
  }
}

TEST(SetupBranding, VersionNumbers) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t parts[4];
  } cases[] = {
      {"1.2.3.4", true, {1, 2, 3, 4}},
      {"7", true, {7, 0, 0, 0}},
      {"65535.0.10", true, {65535, 0, 10, 0}},
      {"", false, {}},
      {"1.2.3.4.5", false, {}},
      {"65536", false, {}},
      {"1..2", false, {}},
      {"1.2.", false, {}},
      {"v1.2", false, {}},
      {"1.2-beta", false, {}},
      {"000001", false, {}},
  };
  for (const Case& c : cases) {
    uint16_t parts[4];
    EXPECT_EQ(unpack7z_tool::ParseVersionNumber(c.text, parts), c.ok) << c.text;
    // Compared for accepted texts alone, as parts has no value before the call. Numbers left out
    // must come back as 0: "7" gives 7, 0, 0, 0.
    if (c.ok) EXPECT_EQ(std::memcmp(parts, c.parts, sizeof parts), 0) << c.text;
  }
}

// The keys and texts of a version tree, walked by its lengths.
void WalkVersion(const std::string& data, size_t at, size_t end, std::vector<std::string>* seen) {
  // A node is three 16-bit numbers (length, value length, type), a zero-terminated UTF-16 key, a
  // value and child nodes, with padding to 4 bytes between them.
  while (at + 6 <= end) {
    const size_t length = Get16(data, at);
    // A length of 0 would keep the loop at the same place for good. ASSERT leaves just this call,
    // so the callers' loops still go on.
    ASSERT_GE(length, 6u);
    ASSERT_LE(at + length, end);
    std::string key;
    size_t p = at + 6;
    for (; Get16(data, p); p += 2) key += static_cast<char>(Get16(data, p));
    // Skips the terminator and rounds up to 4. For the root, p is 36 after 15 letters, and (36 + 2
    // + 3) & ~3 is 40.
    p = (p + 2 + 3) & ~size_t{3};
    // A text value states its length in UTF-16 units, a binary one in bytes.
    const size_t valueLength = Get16(data, at + 2) * (Get16(data, at + 4) == 1 ? 2 : 1);
    if (Get16(data, at + 4) == 1 && valueLength) {
      std::string text;
      // Stops one unit early to leave out the terminating zero: ACME has a value length of 5, and
      // four letters are read.
      for (size_t v = p; v + 2 < p + valueLength; v += 2) text += static_cast<char>(Get16(data, v));
      seen->push_back(key + "=" + text);
    } else {
      seen->push_back(key);
    }
    if (key == "VS_VERSION_INFO") {
      EXPECT_EQ(Get32(data, p), 0xFEEF04BDu);
      EXPECT_EQ(Get32(data, p + 8), 0x00010002u);
      EXPECT_EQ(Get32(data, p + 12), 0x00030004u);
    }
    // The children take up the rest of this node after its padded value, so its end is their
    // limit. Parents are recorded before their children.
    WalkVersion(data, (p + valueLength + 3) & ~size_t{3}, at + length, seen);
    at = (at + length + 3) & ~size_t{3};
  }
}

TEST(SetupBranding, VersionResourceHoldsTheTextsGiven) {
  unpack7z_tool::SetupBranding branding;
  branding.Version = "1.2.3.4";
  branding.Company = "ACME";
  branding.Product = "Tool";
  std::string data, reason;
  ASSERT_TRUE(unpack7z_tool::VersionResource(branding, &data, &reason)) << reason;
  ASSERT_EQ(Get16(data, 0), data.size());
  std::vector<std::string> seen;
  WalkVersion(data, 0, data.size(), &seen);
  // FileDescription was not set and takes the product's name. 040904B0 is language 0x0409 and code
  // page 0x04B0 written together. Translation has a binary value, so its key stands alone.
  const std::vector<std::string> expected = {
      "VS_VERSION_INFO",      "StringFileInfo",      "040904B0",         "CompanyName=ACME",
      "FileDescription=Tool", "FileVersion=1.2.3.4", "ProductName=Tool", "ProductVersion=1.2.3.4",
      "VarFileInfo",          "Translation"};
  EXPECT_EQ(seen, expected);

  // A lead byte with nothing after it is not valid UTF-8.
  branding.Company = "bad \xC3";
  EXPECT_FALSE(unpack7z_tool::VersionResource(branding, &data, &reason));
  // 40000 letters take 80000 bytes in UTF-16, more than a node's 16-bit length can state.
  branding.Company = std::string(40000, 'c');
  EXPECT_FALSE(unpack7z_tool::VersionResource(branding, &data, &reason));
}

TEST(SetupBranding, BrandingReplacesIconAndVersionAndKeepsTheRest) {
  const std::string original = SmallImage();
  std::string stub, error;
  PeImage small;
  ASSERT_TRUE(small.Parse(original, &error));
  std::vector<PeResource> old = SampleResources();
  // The new icon uses the numbers 1 and 2, so icon 9 has to be removed; overwriting equal numbers
  // would leave it behind.
  old.push_back(Resource(ResourceId::Of(3), ResourceId::Of(9), 0x409, 0, "old icon"));
  old.push_back(Resource(ResourceId::Of(16), ResourceId::Of(1), 0x409, 0, "old version"));
  ASSERT_TRUE(small.ReplaceResources(old, &stub, &error));

  unpack7z_tool::SetupBranding branding;
  branding.IconPath = "app.ico";
  branding.Icon = SampleIcon();
  branding.Version = "1.2";
  branding.Product = "Tool";
  std::string branded;
  ASSERT_TRUE(unpack7z_tool::BrandStub(stub, branding, &branded, &error)) << error;
  std::vector<PeResource> back;
  ASSERT_TRUE(Read(branded, &back, &error)) << error;
  std::vector<std::string> kinds;
  for (const PeResource& r : back) {
    // A type or name given as text has the number 0: 0/7 is MYTYPE, and the two 10/0 are CONFIG in
    // its two languages.
    kinds.push_back(std::to_string(r.Type.Number) + "/" + std::to_string(r.Name.Number));
    EXPECT_NE(r.Data, "old icon");
    EXPECT_NE(r.Data, "old version");
    if (r.Type == ResourceId::Of(24)) EXPECT_EQ(r.Data, std::string(1486, 'm'));
  }
  const std::vector<std::string> expected = {"0/7",  "3/1",  "3/2",  "10/0",
                                             "10/0", "14/1", "16/1", "24/1"};
  EXPECT_EQ(kinds, expected);

  // IconPath still says app.ico: the image is taken from Icon, and the path serves to name the
  // file in the error.
  branding.Icon = "not an icon at all";
  EXPECT_FALSE(unpack7z_tool::BrandStub(stub, branding, &branded, &error));
  EXPECT_NE(error.find("app.ico is not an icon file (.ico)"), std::string::npos) << error;
}

}  // namespace
