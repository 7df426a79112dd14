// The administrator's part of the page: the password's state, the login
// form, log-out and the password change. Uses post() and result() of
// app.js. After a login or log-out the page loads again, so the board
// console reconnects with (or without) the session and may (or may not)
// write to the board.
"use strict";

async function adminState() {
  const r = await post("/api/getAdminState", {});
  const set = /"password_set"\s*:\s*true/.test(r.body);
  const inside = /"logged_in"\s*:\s*true/.test(r.body);
  setText("admin-state", !set ? "none (everyone may change the module)" : inside ? "set, logged in" : "set, not logged in");
  $("login-form").hidden = !set || inside;
  $("logout-row").hidden = !inside;
  $("current-row").hidden = !set;
}

$("login-form").onsubmit = async (e) => {
  e.preventDefault();
  const res = await post("/api/login", formFields(e.target, ["password"]));
  result("login-result", res);
  e.target.elements.password.value = "";
  if (res.ok) location.reload();
};

$("logout").onclick = async () => {
  const res = await post("/api/logout", {});
  result("logout-result", res);
  if (res.ok) location.reload();
};

$("password-form").onsubmit = async (e) => {
  e.preventDefault();
  const f = formFields(e.target, ["current", "new", "again"]);
  if (f.new !== f.again) {
    result("password-result", { ok: false, text: "the two new passwords differ" });
    return;
  }
  const res = await post("/api/setAdminPassword", { current: f.current, new: f.new });
  result("password-result", res);
  if (res.ok) {
    e.target.reset();
    adminState();
  }
};

adminState();
