// Turning what the user typed into the content of a text message.

export const MAX_TEXT_LENGTH = 500

/**
 * The content of a text message: non-breaking spaces become blanks, a quoted block (lines that
 * start with ">") is removed, runs of line breaks become one blank; blanks at the ends go.
 */
export function normalizeText(raw: string): string {
  return raw
    .replace(/\u00a0/g, ' ')
    .split('\n')
    .filter((line) => !/^\s*>/.test(line))
    .join('\n')
    .replace(/(\r?\n)+/g, ' ')
    .trim()
}

/** Characters as people count them (a surrogate pair or emoji code point counts once). */
export function textLength(text: string): number {
  return Array.from(text).length
}

export type SendKey = 'Enter' | string

/** Whether a key press in the composer sends, by the send-key setting ("Enter" or "⌘+Enter"). */
export function isSendKey(
  event: { key: string; shiftKey: boolean; ctrlKey: boolean; metaKey: boolean; altKey: boolean; isComposing?: boolean },
  sendKey: SendKey,
): boolean {
  if (event.key !== 'Enter' || event.isComposing || event.altKey) return false
  const modifier = event.ctrlKey || event.metaKey
  if (sendKey === 'Enter') return !event.shiftKey && !modifier
  return modifier && !event.shiftKey
}

/** The temporary id of a message written here: "T" and the time in milliseconds, unique in this window. */
let lastTemp = 0
export function tempMessageId(now: number = Date.now()): string {
  lastTemp = Math.max(now, lastTemp + 1)
  return `T${lastTemp}`
}
