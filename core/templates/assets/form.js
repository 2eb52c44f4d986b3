/* Ombrel form script: submits marked forms without leaving the page.

   Markup it expects:

     <form data-ombrel-form method="post" action="/profile">
       <p id="ombrel-form-status"></p>
       <input name="phone">
       <span class="ombrel-field-error" data-field="phone"></span>
       <button type="submit">Save</button>
     </form>

   The endpoint answers with JSON: {"ok": true|false, "message": "...",
   "errors": {"field": "text"}, "fields": {"field": "value"}}. The form then
   dispatches "ombrel:form-ok" or "ombrel:form-fail" with that object as the
   event's detail. A form with a file input is sent as multipart/form-data,
   any other as application/x-www-form-urlencoded. Forms without
   data-ombrel-form submit as usual. */
(function () {
  "use strict";

  function statusElement(form) {
    return form.querySelector("#ombrel-form-status") || document.getElementById("ombrel-form-status");
  }

  function fieldError(form, name) {
    var errors = form.querySelectorAll(".ombrel-field-error");
    for (var i = 0; i < errors.length; i++) {
      if (errors[i].getAttribute("data-field") === name) return errors[i];
    }
    errors = document.querySelectorAll(".ombrel-field-error");
    for (var j = 0; j < errors.length; j++) {
      if (errors[j].getAttribute("data-field") === name) return errors[j];
    }
    return null;
  }

  function showStatus(status, text, ok) {
    if (!status) return;
    status.textContent = text;
    status.classList.remove(ok ? "ombrel-form-fail" : "ombrel-form-ok");
    status.classList.add(ok ? "ombrel-form-ok" : "ombrel-form-fail");
  }

  function applyFields(form, fields) {
    if (!fields || typeof fields !== "object") return;
    Object.keys(fields).forEach(function (name) {
      var elements = form.elements;
      var target = null;
      for (var i = 0; i < elements.length; i++) {
        if (elements[i].getAttribute("name") === name) {
          target = elements[i];
          break;
        }
      }
      if (!target || (target.type || "").toLowerCase() === "password") return;
      var value = fields[name];
      target.value = value === null || value === undefined ? "" : String(value);
    });
  }

  function applyErrors(form, errors) {
    if (!errors || typeof errors !== "object") return;
    Object.keys(errors).forEach(function (name) {
      var element = fieldError(form, name);
      if (element) element.textContent = errors[name] ? String(errors[name]) : "";
    });
  }

  function clearResults(form, status) {
    var errors = form.querySelectorAll(".ombrel-field-error");
    for (var i = 0; i < errors.length; i++) errors[i].textContent = "";
    if (status) {
      status.textContent = "";
      status.classList.remove("ombrel-form-ok", "ombrel-form-fail");
    }
  }

  function submit(form) {
    var status = statusElement(form);
    clearResults(form, status);
    var action = form.getAttribute("action") || window.location.pathname;
    var method = (form.getAttribute("method") || "POST").toUpperCase();
    var data = new FormData(form);
    var init = {
      method: method,
      headers: { Accept: "application/json" },
      credentials: "same-origin"
    };
    // GET and HEAD requests carry no body: their fields go in the query.
    if (method === "GET" || method === "HEAD") {
      action += (action.indexOf("?") < 0 ? "?" : "&") + new URLSearchParams(data).toString();
    } else if (form.querySelector("input[type=file]")) {
      // Files need multipart/form-data; the browser writes the Content-Type
      // itself, since only it knows the boundary.
      init.body = data;
    } else {
      init.headers["Content-Type"] = "application/x-www-form-urlencoded;charset=UTF-8";
      init.body = new URLSearchParams(data).toString();
    }
    fetch(action, init)
      .then(function (response) {
        return response.json();
      })
      .then(
        function (data) {
          if (!data) data = {};
          applyFields(form, data.fields);
          var ok = !!data.ok;
          var message = data.message ? String(data.message) : ok ? "Saved" : "Validation failed";
          if (!ok) applyErrors(form, data.errors);
          showStatus(status, message, ok);
          var name = ok ? "ombrel:form-ok" : "ombrel:form-fail";
          form.dispatchEvent(new CustomEvent(name, { detail: data, bubbles: true }));
        },
        function () {
          showStatus(status, "Request failed", false);
        }
      );
  }

  document.addEventListener(
    "submit",
    function (event) {
      var form = event.target;
      if (!form || !form.hasAttribute || !form.hasAttribute("data-ombrel-form")) return;
      event.preventDefault();
      submit(form);
    },
    true
  );
})();
