// The factory's object.
#pragma once

#include "jmedia/plugin.h"

namespace jme {

class faacx_plugin final : public media_plugin {
public:
    using media_plugin::media_plugin;

private:
    int on_create(const media_params& params) override;

    /// The build takes this from with_encoder.cpp or from without_encoder.cpp.
    bool add_encoder();
};

}  // namespace jme
