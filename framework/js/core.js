// Injected at document start into every frame of every page, wrapped as
// (function (__vekoLabel) { ... })("<window label>"). Defines window.__VEKO_INTERNALS__ (what the
// web application's bindings use) and the framework's global object window.__VEKO__.
"use strict";
if (window.__VEKO_INTERNALS__) return;

// Given to this document by the web-process extension; it tells the native side which frame and
// document a call comes from, so a message says nothing about its sender.
const post = window.__VEKO_POST__;
const callbacks = new Map();
let nextId = 1 + (crypto.getRandomValues(new Uint32Array(1))[0] >>> 4);

function transformCallback(fn, once = false) {
  const id = nextId;
  nextId = nextId >= 0xfffffff0 ? 1 : nextId + 1;
  callbacks.set(id, { fn, once });
  return id;
}

function unregisterCallback(id) {
  callbacks.delete(id);
}

function runCallback(id, data) {
  const entry = callbacks.get(id);
  if (!entry) {
    console.warn(`[VEKO] no callback ${id}; the page may have been reloaded`);
    return;
  }
  if (entry.once) callbacks.delete(id);
  entry.fn(data);
}

function toBase64(value) {
  const bytes = value instanceof ArrayBuffer ? new Uint8Array(value) : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function invoke(cmd, args = {}, options) {
  return new Promise((resolve, reject) => {
    const callback = transformCallback((value) => {
      callbacks.delete(error);
      resolve(value);
    }, true);
    const error = transformCallback((value) => {
      callbacks.delete(callback);
      reject(value);
    }, true);
    const message = { id: { callback, error }, cmd };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.bytes = toBase64(args);
    else message.args = args === undefined ? {} : args;
    if (options && options.headers) message.headers = options.headers;
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      callbacks.delete(callback);
      callbacks.delete(error);
      reject(String(e));
      return;
    }
    if (typeof post !== "function") {
      callbacks.delete(callback);
      callbacks.delete(error);
      reject("the desktop bridge is not available in this page");
      return;
    }
    post(text);
  });
}

function convertFileSrc(path, protocol = "asset") {
  return `${protocol}://localhost/${encodeURIComponent(path)}`;
}

// A per-call stream: messages arrive as {index, message} and are handed on in index order.
class Channel {
  constructor(onmessage) {
    this.onmessage = onmessage || (() => {});
    this.nextIndex = 0;
    this.pending = new Map();
    this.id = transformCallback((raw) => {
      this.pending.set(raw.index, raw.message);
      while (this.pending.has(this.nextIndex)) {
        const message = this.pending.get(this.nextIndex);
        this.pending.delete(this.nextIndex);
        this.nextIndex += 1;
        this.onmessage(message);
      }
    });
  }
  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

const metadata = {
  currentWindow: { label: __vekoLabel },
  currentWebview: { label: __vekoLabel, windowLabel: __vekoLabel },
};

Object.defineProperty(window, "__VEKO_INTERNALS__", {
  value: Object.freeze({ metadata, invoke, transformCallback, unregisterCallback, runCallback, convertFileSrc }),
  writable: false,
  configurable: false,
});

// ---- the global object ----

function toTarget(target) {
  if (target === undefined || target === null) return { kind: "Any" };
  if (typeof target === "string") return { kind: "WebviewWindow", label: target };
  return target;
}

async function listen(event, fn, options = {}) {
  const handlerId = transformCallback(fn);
  const eventId = await invoke("plugin:event|listen", { event, target: toTarget(options.target), handler: handlerId });
  return () => {
    unregisterCallback(handlerId);
    return invoke("plugin:event|unlisten", { event, eventId });
  };
}

async function once(event, fn, options = {}) {
  let unlisten;
  unlisten = await listen(event, (e) => {
    unlisten();
    fn(e);
  }, options);
  return unlisten;
}

const event = {
  listen,
  once,
  emit: (name, payload) => invoke("plugin:event|emit", { event: name, payload }),
  emitTo: (target, name, payload) => invoke("plugin:event|emit_to", { target: toTarget(target), event: name, payload }),
};

class WindowHandle {
  constructor(label) {
    this.label = label;
  }
  call(command, value) {
    const args = { label: this.label };
    if (value !== undefined) args.value = value;
    return invoke(`plugin:window|${command}`, args);
  }
  listen(name, fn) {
    return listen(name, fn, { target: { kind: "WebviewWindow", label: this.label } });
  }
  async onCloseRequested(fn) {
    return this.listen("veko://close-requested", async (e) => {
      let prevented = false;
      await fn({ ...e, preventDefault: () => { prevented = true; }, isPreventDefault: () => prevented });
      if (!prevented) await this.destroy();
    });
  }
  async onFocusChanged(fn) {
    const offFocus = await this.listen("veko://focus", (e) => fn({ ...e, payload: true }));
    const offBlur = await this.listen("veko://blur", (e) => fn({ ...e, payload: false }));
    return () => { offFocus(); offBlur(); };
  }
}
for (const command of [
  "show", "hide", "close", "destroy", "center", "minimize", "unminimize", "maximize", "unmaximize",
  "is_visible", "is_focused", "is_maximized", "is_minimized", "is_fullscreen", "is_resizable", "is_decorated",
  "is_closable", "is_maximizable", "is_minimizable", "is_always_on_top", "is_enabled", "inner_size",
  "outer_size", "inner_position", "outer_position", "scale_factor", "title", "theme", "current_monitor",
  "request_user_attention", "set_focus", "set_always_on_top", "set_size", "set_min_size", "set_position",
  "set_resizable", "set_fullscreen", "set_enabled", "set_theme", "start_dragging",
]) {
  const method = command.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
  WindowHandle.prototype[method] = function (value) {
    return this.call(command, value);
  };
}
WindowHandle.prototype.toggleMaximize = function () {
  return this.call("internal_toggle_maximize");
};

const windowApi = {
  Window: WindowHandle,
  getCurrentWindow: () => new WindowHandle(__vekoLabel),
  getAllWindows: async () => (await invoke("plugin:window|get_all_windows")).map((label) => new WindowHandle(label)),
  getByLabel: async (label) =>
    (await invoke("plugin:window|get_all_windows")).includes(label) ? new WindowHandle(label) : null,
  create: async (label, options = {}) => {
    await invoke("plugin:window|create", { options: { ...options, label } });
    return new WindowHandle(label);
  },
  primaryMonitor: () => invoke("plugin:window|primary_monitor"),
  availableMonitors: () => invoke("plugin:window|available_monitors"),
  cursorPosition: () => invoke("plugin:window|cursor_position"),
};

const webview = {
  getCurrentWebview: () => ({ label: __vekoLabel, windowLabel: __vekoLabel }),
  getAllWebviews: () => invoke("plugin:webview|get_all_webviews"),
  createWebviewWindow: async (label, options = {}) => {
    await invoke("plugin:webview|create_webview_window", { options: { ...options, label } });
    return new WindowHandle(label);
  },
};

Object.defineProperty(window, "__VEKO__", {
  value: { core: { invoke, transformCallback, convertFileSrc, Channel }, event, window: windowApi, webview },
  writable: false,
  configurable: false,
});
