// Shows a camera. Double-click the picture for full screen; Escape leaves it.
//
//     jme_host examples/preview.js [seconds]                    the machine's own camera
//     jme_host --camera pattern examples/preview.js [seconds]   moving colour bars

function parse(text) {
    return eval("(" + text + ")");
}

function start() {
    var cameras = parse(jme.ctrl(0, "query", "{flag: 0x10}")).cam;
    var id = jme.chl_create(JSON.stringify({src: [{url: "cam:0", cam: {width: 640, height: 360, fps: 25}}]}));
    if (id < 0) {
        console.log("no camera opens; try --camera pattern");
        return window.close(1);
    }
    console.log("showing camera '" + cameras[0].name + "'");
}

window.on_event = function (text) {
    var event = parse(text);
    if (event.type == "ready") start();
    if (event.type == "close") window.close(1);
    if (event.type == "link" && event.code == "active") {
        console.log("the first picture has arrived");
        if (args.length) setTimeout(window.close, 1000 * args[0]);
    }
};
