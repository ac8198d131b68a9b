#!/usr/bin/env python3
"""A pointer store for tests: an S3-like HTTP receiver on loopback that stores PUT bodies by
path, serves them by GET, and checks every PUT's AWS Signature V4 with botocore's own signer
(independently of the node's signer). One line per request on standard output:

    LISTENING <port>
    STORED <path> <bytes>
    REFUSED <path> <reason>

usage: sigv4_receiver.py --port N --access-key ID --secret KEY [--region R]
"""

import argparse
import datetime
import hashlib
import hmac
import http.server
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

ALGORITHM = "AWS4-HMAC-SHA256"
MAX_SKEW = datetime.timedelta(minutes=15)


def signature_problem(handler, body, options):
    """None when the request is signed by the expected key, else why not."""
    authorization = handler.headers.get("Authorization", "")
    if not authorization.startswith(ALGORITHM + " "):
        return "not signed with " + ALGORITHM
    try:
        fields = dict(
            part.strip().split("=", 1) for part in authorization[len(ALGORITHM) + 1:].split(",")
        )
        key_id, day, region, service, terminal = fields["Credential"].split("/")
        signed = fields["SignedHeaders"].split(";")
        given = fields["Signature"]
    except (KeyError, ValueError):
        return "malformed Authorization header"
    if key_id != options.access_key:
        return "unknown access key"
    if (region, service, terminal) != (options.region, "s3", "aws4_request"):
        return "wrong credential scope"
    for required in ("host", "x-amz-date", "x-amz-content-sha256"):
        if required not in signed:
            return required + " is not signed"
    amz_date = handler.headers.get("X-Amz-Date", "")
    try:
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
    except ValueError:
        return "bad X-Amz-Date"
    if day != amz_date[:8] or abs(datetime.datetime.utcnow() - when) > MAX_SKEW:
        return "request time out of range"
    if handler.headers.get("X-Amz-Content-SHA256") != hashlib.sha256(body).hexdigest():
        return "body does not match X-Amz-Content-SHA256"

    request = AWSRequest(
        method=handler.command,
        url="http://" + handler.headers["Host"] + handler.path,
        data=body,
        headers={name: handler.headers[name] for name in signed if name in handler.headers},
    )
    request.context["timestamp"] = amz_date
    signer = S3SigV4Auth(Credentials(options.access_key, options.secret), "s3", options.region)
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    if not hmac.compare_digest(expected, given):
        return "signature does not match"
    return None


def handler_for(options, objects):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _answer(self, status, body=b""):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_PUT(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            problem = signature_problem(self, body, options)
            if problem:
                print("REFUSED", self.path, problem, flush=True)
                self._answer(403, b"SignatureDoesNotMatch")
                return
            objects[self.path] = body
            print("STORED", self.path, len(body), flush=True)
            self._answer(200)

        def do_GET(self):
            if self.path in objects:
                self._answer(200, objects[self.path])
            else:
                self._answer(404, b"NoSuchKey")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret", required=True)
    parser.add_argument("--region", default="us-east-1")
    options = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), handler_for(options, {}))
    print("LISTENING", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
