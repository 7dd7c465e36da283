// A small web server that offers downloads, for the download tests. It listens on a free
// loopback port and prints "port <n>" once it is ready.
//
//   /evil              attachment, filename="../../evil.glb"
//   /bad-bytes         attachment whose filename carries bytes that are not UTF-8
//   /linked.glb        attachment, filename="linked.glb"
//   /?nameless         attachment without a filename, at a URL without a final name
//   /broken            attachment that promises more than it sends: the socket is destroyed
//                      midway
import http from 'node:http';

const BODY = Buffer.concat([Buffer.from('glTF'), Buffer.alloc(60, 7)]);

function attachment(res, disposition, body = BODY) {
    res.writeHead(200, {
        'Content-Type': 'application/octet-stream',
        'Content-Disposition': disposition,
        'Content-Length': body.length,
    });
    res.end(body);
}

const server = http.createServer((req, res) => {
    switch (req.url) {
        case '/evil':
            attachment(res, 'attachment; filename="../../evil.glb"');
            return;
        case '/bad-bytes':
            // Raw header bytes: "bad", 0xFF 0xFE, "name.glb". Node writes header strings as
            // Latin-1, so each of these code units goes out as one byte.
            attachment(res, 'attachment; filename="bad\xff\xfename.glb"');
            return;
        case '/linked.glb':
            attachment(res, 'attachment; filename="linked.glb"');
            return;
        case '/?nameless':
            attachment(res, 'attachment');
            return;
        case '/broken':
            res.writeHead(200, {
                'Content-Type': 'application/octet-stream',
                'Content-Disposition': 'attachment; filename="broken.glb"',
                'Content-Length': 1 << 20,
            });
            res.write(BODY, () => setTimeout(() => req.socket.destroy(), 200));
            return;
        default:
            res.writeHead(404).end();
    }
});

server.listen(0, '127.0.0.1', () => {
    console.log(`port ${server.address().port}`);
});
process.stdin.on('end', () => process.exit(0));  // ends with the test that started it
process.stdin.resume();
