#pragma once

#include "core/show/playback_records.h"
#include "core/show/show_control.h"

namespace tavrosen::test {

// Records an item as playing, as a start would, without playing it: a show
// of items that all play at once whatever their start behaviour, which no
// verb makes.
class ShowProbe {
public:
    static void record(core::ShowControl& show, core::SequencedItem item) { show.show_.record(std::move(item)); }
};

}  // namespace tavrosen::test
