// The whole way round: the camera and the microphone are encoded, served by our own RTMP server, played back from it
// onto the canvas and recorded. The large picture has made the trip; the small one is the camera's preview.
// scripts/demo runs this.
//
//     jme_host --camera pattern --mic tone --speaker null --params '{vhosts: [{name: "/live"}]}' \
//              --host '{module: {rtmp: {net: {port: 1935}}}}' examples/loopback.js 1935 loopback.mp4 [seconds]

var url = "rtmp://127.0.0.1:" + args[0] + "/live/loopback";
var recording = args[1];
var seconds = Number(args[2] || 10);
var player;

function parse(text) {
    return eval("(" + text + ")");
}

function create(request) {
    var id = jme.chl_create(JSON.stringify(request));
    if (id < 0) throw new Error("no channel for " + request.src[0].url);
    return id;
}

function start() {
    create({name: "/live/loopback", keep: 1, src: [{url: "cam:0", cam: {fps: 25}}, {url: "mic:0"}]});
    player = create({src: [{url: url}], dst: [{url: "file://" + recording}]});
}

function report(second) {
    var seen = parse(jme.ctrl(player, "query", "{}")).data;
    console.log(second + " s: " + seen.video_frames + " pictures of " + seen.video_width + "x" + seen.video_height +
                ", " + seen.video_bytes + " bytes of video and " + seen.audio_bytes + " of audio through " + url);
    if (second < seconds) return setTimeout(report, 1000, second + 1);
    console.log("recording: " + recording);
    window.close(0);
}

window.on_event = function (text) {
    var event = parse(text);
    if (event.type == "ready") start();
    if (event.type == "close") throw new Error("channel " + event.chl.id + " has ended: " + event.code);
    if (event.code == "active" && event.chl.id == player && event.data.type.major == "video") setTimeout(report, 1000, 1);
};
