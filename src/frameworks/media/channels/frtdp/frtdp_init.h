// The plug-in for "rtdp:" URLs: peer-to-peer media over jp2pex. See docs/peer-to-peer.md.
#pragma once

#include "jmedia/module.h"
#include "p2p_media/scheme.h"

namespace jme {

extern const p2p_media::scheme rtdp_scheme;

int frtdp_factory_entry(media_factory& factory, const ctx_event& event);

}  // namespace jme
