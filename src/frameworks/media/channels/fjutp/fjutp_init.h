// The plug-in for "jutp:" URLs: peer-to-peer media over jutp. See docs/peer-to-peer.md.
#pragma once

#include "jmedia/module.h"
#include "p2p_media/scheme.h"

namespace jme {

extern const p2p_media::scheme jutp_scheme;

int fjutp_factory_entry(media_factory& factory, const ctx_event& event);

/// Whether new tunnels are scrambled: always, unless "jutp_debug" is on and "jutp_scramble" is off. The environment is
/// read once.
bool fjutp_env_switch();

}  // namespace jme
