"""A network camera, played by GStreamer's RTSP server: camera.py PORT CLIP.flv [udp|tcp|any [PASSWORD]]

Serves the clip in real time as /cam, to the user "me" with the password PASSWORD, "s3cret" unless given.
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer

port, clip, *rest = sys.argv[1:]
only = rest[:1] if rest and rest[0] != "any" else []
password = rest[1] if len(rest) > 1 else "s3cret"
Gst.init(None)

factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(
    f"( filesrc location={clip} ! flvdemux name=d"
    " d.video ! queue ! h264parse ! rtph264pay name=pay0 pt=96 aggregate-mode=max-stap"
    " d.audio ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )"
)
if only:
    factory.set_protocols(getattr(GstRtsp.RTSPLowerTrans, only[0].upper()))

permissions = GstRtspServer.RTSPPermissions()
for permission in ("media.factory.access", "media.factory.construct"):
    permissions.add_permission_for_role("viewer", permission, True)
factory.set_permissions(permissions)
token = GstRtspServer.RTSPToken()
token.set_string("media.factory.role", "viewer")
auth = GstRtspServer.RTSPAuth()
auth.add_basic(GstRtspServer.RTSPAuth.make_basic("me", password), token)


def on_options(_client, context):
    if context.session:
        print("kept alive", flush=True)


def on_client(_server, client):
    client.connect("new-session", lambda _client, session: session.set_timeout(2))
    client.connect("options-request", on_options)


server = GstRtspServer.RTSPServer(address="127.0.0.1", service=port)
server.set_auth(auth)
server.get_mount_points().add_factory("/cam", factory)
server.connect("client-connected", on_client)
server.attach(None)
GLib.MainLoop().run()
