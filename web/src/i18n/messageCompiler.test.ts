import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import { compileMessage } from './messageCompiler'

describe('compileMessage', () => {
  const i18n = createI18n({
    legacy: false,
    locale: 'en',
    messageCompiler: compileMessage,
    messages: {
      en: {
        plain: 'Sign in',
        named: '{who} recalled a message',
        twice: '{n} of {n}',
        adjacent: '{a}{b}',
        list: '{0} and {1}',
        braces: 'a {not closed and {} empty',
        sections: [{ h: 'Title', p: 'Text of {name}' }],
      },
    },
  })
  const { t, tm, rt } = i18n.global

  const cases: [string, Record<string, unknown> | unknown[] | undefined, string][] = [
    ['plain', undefined, 'Sign in'],
    ['named', { who: 'Alice' }, 'Alice recalled a message'],
    ['named', {}, ' recalled a message'],
    ['twice', { n: 3 }, '3 of 3'],
    ['adjacent', { a: 1, b: 0 }, '10'],
    ['list', ['x', 'y'], 'x and y'],
    ['braces', { not: 'no' }, 'a {not closed and {} empty'],
  ]
  it.each(cases)('%s with %j reads %s', (key, values, text) => {
    expect(values === undefined ? t(key) : t(key, values as never)).toBe(text)
  })

  it('reads the texts of a group of messages', () => {
    const [section] = tm('sections') as unknown as { h: string; p: string }[]
    expect(rt(section!.h)).toBe('Title')
  })
})
