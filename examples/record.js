// Records the camera and the microphone for some seconds, then plays the recording back. A name that ends in ".m3u8"
// gives a list of five-minute segments in place of one file.
//
//     jme_host examples/record.js clip.mp4 [seconds]

var url = "file://" + args[0];
var recorder;

function create(request) {
    var id = jme.chl_create(JSON.stringify(request));
    if (id < 0) throw new Error("no channel for " + request.src[0].url);
    return id;
}

function play_back() {
    jme.chl_destroy(recorder);  // This is what completes the file.
    console.log("playing " + args[0]);
    create({src: [{url: url}]});
}

window.on_event = function (text) {
    var event = eval("(" + text + ")");
    if (event.type == "ready") recorder = create({src: [{url: "cam:0"}, {url: "mic:0"}], dst: [{url: url}]});
    if (event.code == "active" && event.chl.id == recorder) setTimeout(play_back, 1000 * (args[1] || 5));
    if (event.type == "notify" && event.data.event.sub == "notify.whole.finished") window.close(0);
};
