import type { MessageCompiler, MessageContext } from 'vue-i18n'

// The catalogues use plain text with "{name}" or "{0}" placeholders only. This small compiler
// stands in for the library's full message syntax, which then stays out of every window's
// start-up script; compiled messages are kept, since the library compiles on every translation.

type Compiled = (ctx: MessageContext) => string

const compiled = new Map<string, Compiled>()

function display(value: unknown): string {
  if (value == null) return ''
  if (typeof value === 'object') return JSON.stringify(value)
  return String(value)
}

function compile(message: string): Compiled {
  const parts = message.split(/\{(\w+)\}/)
  if (parts.length === 1) return () => message
  return (ctx) => parts.map((part, i) => (i % 2 ? display(ctx.values[part]) : part)).join('')
}

export const compileMessage: MessageCompiler = (message, { key }) => {
  // Only a catalogue entry that is no text (a group of messages asked for as one) comes here.
  if (typeof message !== 'string') return () => key
  let fn = compiled.get(message)
  if (!fn) {
    fn = compile(message)
    compiled.set(message, fn)
  }
  return fn as ReturnType<MessageCompiler>
}
