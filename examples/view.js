// Shows a network camera, or any other stream or file, and connects again when it is lost.
//
//     jme_host examples/view.js rtsp://user:password@camera.local/main

function connect() {
    if (jme.chl_create(JSON.stringify({src: [{url: args[0]}]})) < 0) retry("no channel");
}

function retry(reason) {
    console.log("lost (" + reason + "); trying again");
    setTimeout(connect, 2000);
}

window.on_event = function (text) {
    var event = eval("(" + text + ")");
    if (event.type == "ready") connect();
    if (event.type == "close") retry(event.code || "the stream has ended");
    if (event.type == "link" && event.code == "active") console.log("playing " + event.data.type.major);
};
