// The application's message bar as code outside components reaches it. The root view connects the
// component library's message service; until then (and in tests) messages go to the console.

export interface MessageBar {
  error(text: string): void
  warning(text: string): void
  success(text: string): void
  info(text: string): void
}

const consoleBar: MessageBar = {
  error: (text) => console.error('[message]', text),
  warning: (text) => console.warn('[message]', text),
  success: (text) => console.info('[message]', text),
  info: (text) => console.info('[message]', text),
}

export const silentMessageBar: MessageBar = {
  error: () => {},
  warning: () => {},
  success: () => {},
  info: () => {},
}

let current: MessageBar = consoleBar

export function setMessageBar(bar: MessageBar | null): void {
  current = bar ?? consoleBar
}

export function messageBar(): MessageBar {
  return current
}
