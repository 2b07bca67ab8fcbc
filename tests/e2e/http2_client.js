// Node's http2 client over TLS, trusting the test authority: node http2_client.js CA-FILE
// ORIGIN PATH...; the paths go as concurrent streams of one session, and each prints its
// status and the body's length, in the order given.
const fs = require("fs");
const http2 = require("http2");

const [ca, origin, ...paths] = process.argv.slice(2);
const session = http2.connect(origin, { ca: fs.readFileSync(ca) });
session.on("error", (e) => {
    console.log("error", e.message);
    process.exit(1);
});
Promise.all(paths.map((path) => new Promise((resolve) => {
    const request = session.request({ ":path": path });
    let status = 0;
    let length = 0;
    request.on("response", (headers) => { status = headers[":status"]; });
    request.on("data", (chunk) => { length += chunk.length; });
    request.on("end", () => resolve(`${status} ${length}`));
}))).then((lines) => {
    console.log(lines.join("\n"));
    session.close();
});
