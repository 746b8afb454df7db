// Keeps sixteen channels of every kind coming and going; scripts/soak runs it. Between rounds it destroys them all and
// says "resting", so that what is left can be counted.

var setup = JSON.parse(args[0]);  // {folder, own, other, churn_ms, rest_ms}; own and other map a scheme to its URL
var devices = [{url: "cam:0", cam: {width: 320, height: 180, fps: 10}}, {url: "mic:0"}];
var slots = [];
var made = 0, pictures = 0;

function any(list) {
    return list[Math.floor(Math.random() * list.length)];
}

function file(name) {
    return {url: "file://" + setup.folder + "/" + name};
}

function stream(host, name) {
    return {url: host[any(Object.keys(host))] + "/live/" + name};
}

function source() {
    var own = {url: setup.own[any(["rtmp", "rtsp", "trtsp"])] + "/live/" + any(["cam", "relay"])};
    return any([devices, [own], [own], [stream(setup.other, "cam")], [file("clip.mp4")], [file("clip.h264")]]);
}

function destinations(slot) {
    return any([[], [], [file(slot + any([".mp4", ".h264", ".m3u8"]))], [stream(setup.other, "relay")]]);
}

function request(slot) {
    if (slot == 0) return {name: "/live/cam", keep: 1, src: devices};
    // Its own source fails at once and leaves the place to publishers.
    if (slot == 1) return {name: "/live/relay", keep: 1, src: [{url: "rtmp://127.0.0.1:1/live/none"}]};
    var queue = any([{}, {thread: "channel"}, {thread: "istream", flow_ctrl: any(["jitter", "delay"])}]);
    return {src: source(), dst: destinations(slot), trans: [queue]};
}

function empty(slot) {
    if (!(slots[slot] > 0)) return;
    pictures += eval("(" + jme.ctrl(slots[slot], "query", "{}") + ").data || {video_frames: 0}").video_frames;
    jme.chl_destroy(slots[slot]);
    slots[slot] = 0;
}

function stir() {
    empty(Math.floor(Math.random() * 16));
    for (var slot = 0; slot < 16; ++slot) {
        if (slots[slot] > 0) continue;
        slots[slot] = jme.chl_create(JSON.stringify(request(slot)));
        ++made;
    }
    jme.ctrl(any(slots), any(["pause", "play", "play", "seek", "pic.query", "speaker.mute"]), "{pos: 1000}");
}

function round() {
    console.log("churning");
    var timer = setInterval(stir, 150);
    setTimeout(function () {
        clearInterval(timer);
        for (var slot = 0; slot < 16; ++slot) empty(slot);
        console.log("resting " + made + " " + pictures);
        setTimeout(round, setup.rest_ms);
    }, setup.churn_ms);
}

window.on_event = function (text) {
    var event = eval("(" + text + ")");
    if (event.type == "ready") round();
    if (event.type == "close" && slots.indexOf(event.chl.id) >= 0) slots[slots.indexOf(event.chl.id)] = 0;
};
