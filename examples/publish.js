// Sends the camera and the microphone to a server, at a rate that follows the network, until the server hangs up.
//
//     jme_host examples/publish.js rtmp://example.org/live/me
//     jme_host examples/publish.js rtsp://example.org/live/me

function publish() {
    var id = jme.chl_create(JSON.stringify({
        src: [{url: "cam:0", cam: {width: 640, height: 360, fps: 15}}, {url: "mic:0"}],
        dst: [{url: args[0], bitrates: {min: 200, max: 1500}}]
    }));
    if (id < 0) throw new Error("no camera, or an unusable URL");
}

window.on_event = function (text) {
    var event = eval("(" + text + ")");
    if (event.type == "ready") publish();
    if (event.type == "close") {
        console.log("the connection has ended " + event.code);
        window.close(event.code ? 1 : 0);
    }
};
