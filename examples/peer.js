// From one machine to another, straight over UDP. The first offers its camera and microphone on a port that the second
// can reach; the second shows them. For the other transport, write jutp for rtdp.
//
//     jme_host --host '{module: {rtdp: {proxy: {local: 1, port: 8606}}}}' \
//              --params '{vhosts: [{name: "/peer"}]}' examples/peer.js
//     jme_host examples/peer.js rtdp://first.example.org:8606

var offer = {name: "/peer/camera", keep: 1, src: [{url: "cam:0", cam: {fps: 15}}, {url: "mic:0"}]};
var watch = {src: [{url: args[0] + "/peer/camera"}]};

window.on_event = function (text) {
    var event = eval("(" + text + ")");
    if (event.type == "ready") {
        if (jme.chl_create(JSON.stringify(args.length ? watch : offer)) < 0) throw new Error("no channel");
        console.log(args.length ? "calling" : "waiting for a peer");
    }
    if (event.type == "notify" && event.code == "create") console.log("a peer has come");
    if (event.type == "link" && event.code == "active") console.log("playing " + event.data.type.major);
    if (event.type == "close") window.close(event.code ? 1 : 0);
};
