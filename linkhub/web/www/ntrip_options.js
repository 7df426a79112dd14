// The NTRIP client's protocol options in the corrections panel: NTRIP
// version and TLS, read from /api/getNtripOptions and set with
// /api/setNtripOptions (the client reconnects with them). Uses post(),
// result(), formFields() and member() of app.js.
"use strict";

async function ntripOptionsRead() {
  const res = await post("/api/getNtripOptions");
  const f = $("ntrip-options-form");
  const v = member(res.body, "version"), t = member(res.body, "tls");
  if (v != null) f.elements.version.value = v;
  if (t != null) f.elements.tls.value = t;
}

$("ntrip-options-form").onsubmit = async (e) => {
  e.preventDefault();
  const res = await post("/api/setNtripOptions", formFields(e.target, ["version", "tls"]));
  result("ntrip-options-result", res);
  ntripOptionsRead();
};

ntripOptionsRead();
