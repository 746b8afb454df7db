// The records of the peer-to-peer transports, as their users see them.
//
// A handle stays safe to use for as long as it is held. Once its record has ended, operations on it fail and its
// accessors go on giving the last values.
#pragma once

#include <memory>

namespace jme::p2p {

class node_cb;
class tunnel_cb;
class link_manage_cb;
class link_cb;

using node_ptr = std::shared_ptr<node_cb>;
using tunnel_ptr = std::shared_ptr<tunnel_cb>;
using link_manage_ptr = std::shared_ptr<link_manage_cb>;
using link_ptr = std::shared_ptr<link_cb>;

}  // namespace jme::p2p
