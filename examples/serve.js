// A small server. What one client publishes to /live/NAME, others play there, over RTMP and RTSP in any combination.
//
//     jme_host --engine --host '{module: {rtmp: {net: {port: 1935}}, rtsp: {net: {port: 8554}}}}' \
//              --params '{vhosts: [{name: "/live", type: "all"}]}' examples/serve.js NAME...

function serve(name) {
    // A channel needs one stream of its own; this source stays idle.
    jme.chl_create(JSON.stringify({name: "/live/" + name, keep: 1, src: [{url: "data://", type: "video/h264"}]}));
    console.log("serving /live/" + name);
}

window.on_event = function (text) {
    var event = eval("(" + text + ")");
    if (event.type == "ready") args.forEach(serve);
    if (event.type == "notify" && event.code != "ctrl") {
        var client = event.data.channel;
        console.log((event.code == "create" ? "joined " : "left ") + client.name + ": " + client.channel_class);
    }
};
