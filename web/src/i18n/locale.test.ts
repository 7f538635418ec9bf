import { describe, expect, it } from 'vitest'
import { resolveLocale } from '.'

describe('resolveLocale', () => {
  const cases: [string, string, string][] = [
    ['AUTO', 'zh-CN', 'zh-CN'],
    ['AUTO', 'zh_TW', 'zh-CN'],
    ['AUTO', 'en-GB', 'en'],
    ['AUTO', 'EN-us', 'en'],
    ['AUTO', 'fr', 'zh-CN'],
    ['AUTO', '', 'zh-CN'],
    ['en', 'zh-CN', 'en'],
    ['zh-CN', 'en-US', 'zh-CN'],
  ]
  it.each(cases)('setting %s with web view language %s gives %s', (setting, language, locale) => {
    expect(resolveLocale(setting, language)).toBe(locale)
  })
})
