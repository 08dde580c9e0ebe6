// The BZip2 coder stage. Blocks of a bzip2 stream are independent once
// their start is known, so the stage reads the stream on its own thread
// and has helper threads undo the blocks, handing the output on in order.
#pragma once

#include <memory>

#include "folder/coder_stage.h"

namespace unpack7z {

// The method table's entry: BZip2 takes no properties.
Status CreateBzip2Stage(const CoderInfo& coder, uint64_t outSize,
                         std::unique_ptr<ICoderStage>* stage);

}  // namespace unpack7z
