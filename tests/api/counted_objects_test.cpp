// The library's counted objects, one table: each answers QueryInterface for
// its own identifiers only (adding a reference), leaves the out-pointer
// alone otherwise, counts from 0 with plain integers, and frees itself when
// the count returns to 0 (the sanitizer build checks that nothing leaks).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "api/password_provider.h"
#include "common/stream_interfaces.h"
#include "extract/file_sequence_out_stream.h"
#include "extract/progress_bridge.h"
#include "fs/destination_file.h"
#include "input/archive_window_stream.h"

namespace unpack7z {
namespace {

struct Answer {
  const GUID* Iid;
  void* Expected;  // the interface pointer QueryInterface must give
};

struct CountedObject {
  IObjectBase* Object;      // count 0, as its creator receives it
  std::vector<Answer> Answers;
  bool FreesItself = true;  // false for a member object
};

struct Case {
  const char* Name;
  std::function<CountedObject()> Make;
};

const GUID* const kAllIids[] = {&IID_IObjectBase, &IID_ISeekableInStream, &IID_ISeekableOutStream,
                                &IID_IStreamSize};

TEST(CountedObjects, AnswerTheirOwnInterfacesAndCountPlainly) {
  CCrcPassThroughStream member;  // lives inside the output stream: its count never frees it
  const Case cases[] = {
      {"CProgressBridge",
       [] { return CountedObject{static_cast<IProgressSink*>(new CProgressBridge(nullptr)), {}}; }},
      {"CFileSequenceOutStream",
       [] {
         return CountedObject{
             static_cast<ISequentialOutStream*>(new CFileSequenceOutStream(nullptr, nullptr)), {}};
       }},
      {"CCrcPassThroughStream",
       [&member] { return CountedObject{&member, {}, false}; }},
      {"CArchiveWindowStream",
       [] {
         auto* stream = new CArchiveWindowStream(INVALID_HANDLE_VALUE, 0, 100);
         return CountedObject{static_cast<ISeekableInStream*>(stream),
                              {{&IID_ISeekableInStream, static_cast<ISeekableInStream*>(stream)},
                               {&IID_IStreamSize, static_cast<IStreamSize*>(stream)}}};
       }},
      {"CDestinationFileStream",
       [] {
         auto* stream = new CDestinationFileStream;
         return CountedObject{stream, {{&IID_ISeekableOutStream, stream}}};
       }},
      {"CPasswordProvider",
       [] { return CountedObject{new CPasswordProvider, {}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CountedObject made = c.Make();
    IObjectBase* object = made.Object;
    EXPECT_EQ(object->AddRef(), 1u);  // the creator's reference
    for (const GUID* iid : kAllIids) {
      const Answer* answer = nullptr;
      for (const Answer& a : made.Answers)
        if (a.Iid == iid) answer = &a;
      int sentinel = 0;
      void* out = &sentinel;
      if (answer == nullptr) {
        EXPECT_EQ(object->QueryInterface(*iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, &sentinel);
        continue;
      }
      EXPECT_EQ(object->QueryInterface(*iid, &out), S_OK);
      EXPECT_EQ(out, answer->Expected);
      EXPECT_EQ(object->Release(), 1u);  // the reference QueryInterface added
    }
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);  // freed, unless a member
    if (!made.FreesItself) EXPECT_EQ(object->AddRef(), 1u);
  }
}

}  // namespace
}  // namespace unpack7z
