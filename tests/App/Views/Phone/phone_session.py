"""One phone, steered line by line by a test: reads a JSON command per line on
standard input and answers one JSON line on standard output.

    phone_session.py CLIENT_DIR

CLIENT_DIR holds phone_client.py, the phone client written from the protocol
alone. The first line out is {"ready": true}, or {"skip": reason} when the
client's crypto library is missing. Commands:

    {"op": "pair", "link": L, "device": D, "name": N}
        pairs through the first host of the invite link L
        -> {"status": 200, "hosts": [...]}
    {"op": "thumb", "id": ID, "size": "256", "out": FILE}
        signed GET of the item's thumbnail; a 200 body is written to FILE
        -> {"status": 200, "type": "image/jpeg"}
Any failure to reach the server answers {"error": text}.
"""

import http.client
import json
import sys
import time


def answer(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def main():
    sys.path.insert(0, sys.argv[1])
    try:
        import phone_client as pc
    except ImportError as missing:
        answer({"skip": f"the phone client cannot load: {missing}"})
        return
    answer({"ready": True})

    phone = None
    for line in sys.stdin:
        command = json.loads(line)
        try:
            if command["op"] == "pair":
                invite = pc.parse_invite(command["link"])
                host, port = invite["hosts"][0].rsplit(":", 1)
                phone = pc.Phone(host, int(port), pc.unb64url(invite["tls"]))
                request = pc.pair_request(invite, command["device"], command["name"], time.time())
                status, _, _, body = phone.request("POST", "/v1/pair", json.dumps(request))
                if status == 200:
                    phone.device_id = command["device"]
                    phone.key = pc.open_device_key(invite, json.loads(body)["sealedDeviceKey"])
                answer({"status": status, "hosts": invite["hosts"]})
            elif command["op"] == "thumb":
                path = f"/v1/assets/{pc.escape(command['id'])}/thumb/{command['size']}"
                status, _, headers, body = phone.signed(path)
                if status == 200:
                    with open(command["out"], "wb") as out:
                        out.write(body)
                answer({"status": status, "type": headers.get("Content-Type", "")})
            else:
                answer({"error": f"unknown op {command['op']}"})
        except (OSError, http.client.HTTPException, pc.PinMismatch, ValueError, KeyError) as failure:
            answer({"error": f"{type(failure).__name__}: {failure}"})


if __name__ == "__main__":
    main()
